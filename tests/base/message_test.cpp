/*
 * Swaps in a handler that collects texts, shows two and expects them in order; the previous
 * handler goes back first, as the collector refers to a local vector.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/message.h"

namespace kestrel {
namespace {

TEST(Message, HandlerReceivesTextAndIsRestored) {
    std::vector<std::string> seen;
    MessageHandler previous = SetMessageHandler([&](const std::string& t) { seen.push_back(t); });
    ShowMessage("Open Error");
    ShowMessage("Sound device open error !");
    SetMessageHandler(previous);
    EXPECT_EQ(seen, (std::vector<std::string>{"Open Error", "Sound device open error !"}));
}

}  // namespace
}  // namespace kestrel
