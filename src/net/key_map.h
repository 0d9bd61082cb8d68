// Remote-control keys: the DVR key codes, the "Dvr Control" commands that send
// them, and the keyboard map (virtual-key numbers, and toolkit key values
// translated to the same virtual keys so both give the same key codes).
#pragma once

#include <cstdint>
#include <optional>

namespace kestrel {

// The 8-bit key codes the DVR understands.
namespace keycode {
inline constexpr std::uint8_t kChannel1 = 0x01;
inline constexpr std::uint8_t kChannel2 = 0x02;
inline constexpr std::uint8_t kChannel3 = 0x03;
inline constexpr std::uint8_t kChannel4 = 0x04;
inline constexpr std::uint8_t kDelete = 0x05;
inline constexpr std::uint8_t kRecord = 0x06;
inline constexpr std::uint8_t kRewind = 0x07;
inline constexpr std::uint8_t kStop = 0x08;
inline constexpr std::uint8_t kPause = 0x09;
inline constexpr std::uint8_t kFastForward = 0x0A;
inline constexpr std::uint8_t kPlay = 0x0B;
inline constexpr std::uint8_t kMenu = 0x0C;
inline constexpr std::uint8_t kUp = 0x0D;
inline constexpr std::uint8_t kDown = 0x0E;
inline constexpr std::uint8_t kSelect = 0x0F;
inline constexpr std::uint8_t kChannel5 = 0x15;
inline constexpr std::uint8_t kChannel9 = 0x19;
inline constexpr std::uint8_t kSplit4 = 0x84;
inline constexpr std::uint8_t kF4 = 0x87;
inline constexpr std::uint8_t kF1 = 0x88;
inline constexpr std::uint8_t kF2 = 0x89;
inline constexpr std::uint8_t kF3 = 0x8A;
}  // namespace keycode

// Command ids of the "Dvr Control" set.
namespace dvrcommand {
inline constexpr int kPause = 32848;
inline constexpr int kRewind = 32849;
inline constexpr int kPlay = 32850;
inline constexpr int kFastForward = 32851;
inline constexpr int kStop = 32852;
inline constexpr int kRecord = 32853;
inline constexpr int kSplit4 = 32854;
inline constexpr int kChannel1 = 32855;  // to kChannel1 + 3
inline constexpr int kMenu = 32859;
inline constexpr int kUp = 32860;
inline constexpr int kDown = 32861;
inline constexpr int kSelect = 32862;
inline constexpr int kChannel5 = 32876;  // to kChannel5 + 4
inline constexpr int kSequence = 32881;
inline constexpr int kSplit4Nine = 32882;  // the second "Split 4", of the nine-channel set
}  // namespace dvrcommand

// The key code a "Dvr Control" command sends; nullopt for any other command id.
std::optional<std::uint8_t> KeyCodeForCommand(int commandId);

// The keyboard map over virtual-key numbers; nullopt when the key sends nothing.
std::optional<std::uint8_t> KeyCodeForVirtualKey(int virtualKey);

// Toolkit key values (the numeric Qt::Key values) as virtual-key numbers; keypad
// tells a key of the numeric keypad. 0 when the key has no counterpart.
int VirtualKeyFromQtKey(int qtKey, bool keypad);

// Both steps: what a key press in the window sends.
inline std::optional<std::uint8_t> KeyCodeForQtKey(int qtKey, bool keypad) {
    const int vk = VirtualKeyFromQtKey(qtKey, keypad);
    if (vk == 0) return std::nullopt;
    return KeyCodeForVirtualKey(vk);
}

}  // namespace kestrel
