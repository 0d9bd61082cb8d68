// The skin's pictures: the resource numbers the main window asks for and the
// file names the artwork generator writes them under. The pictures live in the
// Qt resource folder ":/skin", each at 1x ("NAME.png") and 2x ("NAME@2x.png").
#pragma once

#include <string_view>

namespace kestrel::skin {

struct SkinPictureName {
    int id;
    std::string_view name;
};

inline constexpr SkinPictureName kSkinPictures[] = {
    {128, "app-icon"},
    {200, "play"},
    {215, "position-track"},
    {216, "position-track-active"},
    {217, "position-thumb-active"},
    {218, "position-thumb"},
    {227, "pause"},
    {230, "fast-rewind"},
    {231, "fast-forward"},
    {236, "next-frame"},
    {237, "previous-frame"},
    {242, "still-capture"},
    {245, "split-4"},
    {248, "split-9"},
    {251, "split-16"},
    {261, "minimize"},
    {264, "close"},
    {275, "volume-thumb"},
    {276, "volume-track-active"},
    {277, "volume-track"},
    {278, "volume-thumb-active"},
    {281, "open"},
    {282, "play-reverse"},
    {285, "window-icon"},
    {300, "split-1"},
    {306, "connect"},
    {308, "channel-1"},
    {309, "channel-2"},
    {310, "channel-3"},
    {311, "channel-4"},
    {312, "dvr-menu"},
    {313, "dvr-up"},
    {314, "dvr-down"},
    {315, "dvr-select"},
    {316, "dvr-record"},
    {320, "status-panel"},
    {326, "dvr-stop"},
    {333, "disconnect"},
    {359, "mode-player"},
    {360, "mode-client"},
    {363, "frame"},
    {364, "channel-5"},
    {365, "channel-6"},
    {366, "channel-7"},
    {367, "channel-8"},
    {368, "channel-9"},
    {369, "sequence"},
    {371, "mute"},
    {374, "save-avi"},
    {376, "stop-avi"},
};

// The file name (without ".png") of a picture id; empty for an unknown id.
constexpr std::string_view SkinPictureFileName(int id) {
    for (const auto& p : kSkinPictures)
        if (p.id == id) return p.name;
    return {};
}

}  // namespace kestrel::skin
