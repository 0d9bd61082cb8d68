// A main window on its own settings file, with the messages it shows and the
// questions it asks caught (questions answered from a script), for the tests
// of the window, its commands, the dialogs and the connection.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/main_dialog.h"
#include "app/modal_driver.h"
#include "app/qt_environment.h"
#include "base/message.h"
#include "support/test_support.h"

namespace kestrel::app {

// Per stream of a media file, as ffprobe reports them: "codec_name,codec_type,width,height,frames"
// (audio: "codec_name,codec_type,sample_rate,frames"); empty when ffprobe cannot read it.
inline std::vector<std::string> ProbeStreams(const std::filesystem::path& file) {
    const auto r = test::RunCommand("ffprobe -v error -count_frames -show_entries "
                                    "stream=codec_type,codec_name,width,height,sample_rate,nb_read_frames -of csv=p=0 " +
                                    test::ShellQuote(file.string()));
    if (r.exitStatus != 0) return {};
    return test::NonEmptyLines(r.out);
}
inline bool HaveFfprobe() { return test::RunCommand("ffprobe -version").exitStatus == 0; }

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousMessage_ = SetMessageHandler([this](const std::string& text) { messages_.push_back(text); });
        previousQuestion_ = SetQuestionHandler([this](const std::string& text) {
            questions_.push_back(text);
            if (answers_.empty()) return false;
            const bool a = answers_.front();
            answers_.pop_front();
            return a;
        });
        std::filesystem::create_directories(settingsPath_.parent_path());
        // The software drawing path: no message about the accelerated one can stop a test.
        WriteSettings("Use DDraw=0\n");
    }
    void TearDown() override {
        dialog_.reset();
        SetQuestionHandler(std::move(previousQuestion_));
        SetMessageHandler(std::move(previousMessage_));
    }
    void WriteSettings(const std::string& values) {
        std::ofstream(settingsPath_) << "[Kestrel Player]\n" << values;
    }
    MainDialog& Start(std::vector<std::string> args = {}) {
        dialog_.reset();
        MainDialog::Options o;
        o.commandLine = ParseCommandLine(args);
        o.settingsPath = settingsPath_.string();
        o.audio = nextAudio_ ? std::move(nextAudio_) : MakeSilentAudio();
        dialog_ = std::make_unique<MainDialog>(std::move(o));
        BeforeStart(*dialog_);
        dialog_->Start();
        return *dialog_;
    }
    // What a fixture sets on the window before it starts (its dialogs, say).
    virtual void BeforeStart(MainDialog&) {}
    // Shuts the window down (saving the settings) and starts a new one on the same file.
    MainDialog& Restart() {
        dialog_->Shutdown();
        return Start();
    }
    std::string SettingsText() const { return test::ReadFileText(settingsPath_); }

    test::TempDir dir_;
    std::filesystem::path settingsPath_ = dir_ / "config" / "kestrel-player.ini";
    std::unique_ptr<MainDialog> dialog_;
    std::unique_ptr<AudioSink> nextAudio_;  // the next Start's sound; null: none
    std::vector<std::string> messages_;
    std::vector<std::string> questions_;
    std::deque<bool> answers_;
    MessageHandler previousMessage_;
    QuestionHandler previousQuestion_;
};

}  // namespace kestrel::app
