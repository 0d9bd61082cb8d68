/*
 * Checks three lookups that turn a control command, a virtual key number or a toolkit key into the
 * same one-byte key code. An empty optional means the input has no code. Each test walks a table
 * of input and expected result, so a changed mapping must be changed in its row too.
 */
#include "net/key_map.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using Code = std::optional<std::uint8_t>;

// Codes need not be unique: 32862, 32881 and 32882 all give 0x0F. The empty rows pin the
// neighbours of mapped commands, such as 32847 just below 32848.
TEST(KeyMap, DvrControlCommands) {
    const struct {
        int command;
        Code code;
    } cases[] = {
        {32848, 0x09}, {32849, 0x07}, {32850, 0x0B}, {32851, 0x0A}, {32852, 0x08}, {32853, 0x06},
        {32854, 0x84}, {32855, 0x01}, {32858, 0x04}, {32859, 0x0C}, {32860, 0x0D}, {32861, 0x0E},
        {32862, 0x0F}, {32876, 0x15}, {32880, 0x19}, {32881, 0x0F}, {32882, 0x0F},
        {32847, std::nullopt}, {32863, std::nullopt}, {32875, std::nullopt}, {32883, std::nullopt},
    };
    // EXPECT lets the loop go on after a mismatch, and the streamed command tells which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(KeyCodeForCommand(c.command), c.code) << c.command;
}

// Digits and capitals map to themselves, while 97 to 122 drop by 32, as in 116 - 32 = 84 (0x54).
// The exceptions are 112 to 115, which have codes of their own, with 115 giving 0x87 rather than
// 0x8B.
TEST(KeyMap, VirtualKeys) {
    const struct {
        int key;
        Code code;
    } cases[] = {
        {8, 0x07},   {37, 0x07},  {13, 0x0F},  {34, 0x0F},  {27, 0x0C},  {35, 0x0C},  {33, 0x06},
        {36, 0x08},  {38, 0x0D},  {39, 0x0A},  {40, 0x0E},  {45, 0x0B},  {46, 0x05},  {112, 0x88},
        {113, 0x89}, {114, 0x8A}, {115, 0x87}, {65, 0x41},  {90, 0x5A},  {48, 0x30},  {57, 0x39},
        {42, 0x2A},  {43, 0x2B},  {47, 0x2F},  {97, 0x41},  {116, 0x54}, {122, 0x5A}, {106, 0x4A},
        {96, std::nullopt},  {123, std::nullopt}, {32, std::nullopt}, {44, std::nullopt},
        {64, std::nullopt},  {91, std::nullopt},  {0, std::nullopt},  {255, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(KeyCodeForVirtualKey(c.key), c.code) << c.key;
}

TEST(KeyMap, ToolkitKeysGiveTheSameCodes) {
    const struct {
        int qtKey;
        // The flag separates keys that share a value: 0x31 gives 0x31 from the main row but 0x41
        // from the keypad, the result virtual key 97 has.
        bool keypad;
        Code code;
    } cases[] = {
        {0x01000006, false, 0x0B},  // Insert
        {0x01000003, false, 0x07},  // Backspace
        {0x01000004, false, 0x0F},  // Return
        {0x01000005, true, 0x0F},   // keypad Enter
        {0x01000000, false, 0x0C},  // Escape
        {0x01000016, false, 0x06},  // Page Up
        {0x01000017, false, 0x0F},  // Page Down
        {0x01000010, true, 0x08},   // keypad Home (no num lock)
        {0x01000030, false, 0x88},  // F1
        {0x01000033, false, 0x87},  // F4
        {0x01000034, false, 0x54},  // F5
        {0x0100003B, false, std::nullopt},  // F12
        {0x41, false, 0x41},        // A
        {0x31, false, 0x31},        // 1
        {0x31, true, 0x41},         // keypad 1
        {0x30, true, std::nullopt}, // keypad 0
        {0x2A, true, 0x4A},         // keypad *
        {0x20, false, std::nullopt},  // Space
        {0x01000055, false, std::nullopt},  // a key without a counterpart
    };
    for (const auto& c : cases) EXPECT_EQ(KeyCodeForQtKey(c.qtKey, c.keypad), c.code) << std::hex << c.qtKey;
}

}  // namespace
}  // namespace kestrel
