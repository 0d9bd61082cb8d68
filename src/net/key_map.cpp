/*
 * Turns three kinds of input into the one-byte key codes sent to the DVR: command ids, virtual-key
 * numbers and toolkit key values. The functions are pure lookups that share only the constants and
 * keep no state, so they can be called in any order. A toolkit key takes two steps, first
 * VirtualKeyFromQtKey and then KeyCodeForVirtualKey, which KeyCodeForQtKey in the header chains
 * together. Command ids have a lookup of their own and never pass through virtual keys.
 */
#include "net/key_map.h"

namespace kestrel {

namespace {

// Numeric Qt::Key values, kept here so the core needs no toolkit headers.
namespace qtkey {
constexpr int kEscape = 0x01000000;
constexpr int kTab = 0x01000001;
constexpr int kBackspace = 0x01000003;
constexpr int kReturn = 0x01000004;
constexpr int kEnter = 0x01000005;
constexpr int kInsert = 0x01000006;
constexpr int kDelete = 0x01000007;
constexpr int kPrint = 0x01000009;
constexpr int kHome = 0x01000010;
constexpr int kEnd = 0x01000011;
constexpr int kLeft = 0x01000012;
constexpr int kUp = 0x01000013;
constexpr int kRight = 0x01000014;
constexpr int kDown = 0x01000015;
constexpr int kPageUp = 0x01000016;
constexpr int kPageDown = 0x01000017;
// Only the ends of the function-key run are named; the keys between are reached by offset, so the
// run must stay contiguous.
constexpr int kF1 = 0x01000030;
constexpr int kF24 = 0x01000047;
constexpr int kHelp = 0x01000058;
constexpr int kExecute = 0x01020003;
constexpr int kSpace = 0x20;
constexpr int kAsterisk = 0x2A;
constexpr int kPlus = 0x2B;
constexpr int kMinus = 0x2D;
constexpr int kPeriod = 0x2E;
constexpr int kSlash = 0x2F;
constexpr int k0 = 0x30;
constexpr int k9 = 0x39;
constexpr int kA = 0x41;
constexpr int kZ = 0x5A;
}  // namespace qtkey

// Virtual-key numbers used by the map.
namespace vk {
constexpr int kBack = 8;
constexpr int kTab = 9;
constexpr int kReturn = 13;
constexpr int kEscape = 27;
constexpr int kSpace = 32;
constexpr int kPrior = 33;
constexpr int kNext = 34;
constexpr int kEnd = 35;
constexpr int kHome = 36;
constexpr int kLeft = 37;
constexpr int kUp = 38;
constexpr int kRight = 39;
constexpr int kDown = 40;
constexpr int kPrint = 42;
constexpr int kExecute = 43;
constexpr int kInsert = 45;
constexpr int kDelete = 46;
constexpr int kHelp = 47;
constexpr int kNumpad0 = 96;
constexpr int kMultiply = 106;
constexpr int kAdd = 107;
constexpr int kSubtract = 109;
constexpr int kDecimal = 110;
constexpr int kDivide = 111;
constexpr int kF1 = 112;
}  // namespace vk

}  // namespace

// Single commands are matched by the switch, then the two channel runs by range; an id that fits
// neither gives nullopt.
std::optional<std::uint8_t> KeyCodeForCommand(int commandId) {
    using namespace dvrcommand;
    switch (commandId) {
        case kPause:
            return keycode::kPause;
        case kRewind:
            return keycode::kRewind;
        case kPlay:
            return keycode::kPlay;
        case kFastForward:
            return keycode::kFastForward;
        case kStop:
            return keycode::kStop;
        case kRecord:
            return keycode::kRecord;
        case kSplit4:
            return keycode::kSplit4;
        case kMenu:
            return keycode::kMenu;
        case kUp:
            return keycode::kUp;
        case kDown:
            return keycode::kDown;
        // Three different commands send the same code, so the command cannot be recovered from the
        // code.
        case kSelect:
        case kSequence:
        case kSplit4Nine:
            return keycode::kSelect;
        default:
            break;
    }
    // Ids and codes both rise by one per channel, so the offset carries over: 32857 is offset 2
    // and gives 0x03.
    if (commandId >= kChannel1 && commandId < kChannel1 + 4) {
        return std::uint8_t(keycode::kChannel1 + (commandId - kChannel1));
    }
    // A separate run, because neither the ids nor the codes continue from channel 4 (code 0x04) to
    // channel 5 (code 0x15). Id 32878 is offset 2 and gives 0x17.
    if (commandId >= kChannel5 && commandId < kChannel5 + 5) {
        return std::uint8_t(keycode::kChannel5 + (commandId - kChannel5));
    }
    return std::nullopt;
}

// Keys with a DVR function are taken by the switch; what is left must pass the filter at the end
// or gives nullopt, as Tab (9) and Space (32) do.
std::optional<std::uint8_t> KeyCodeForVirtualKey(int virtualKey) {
    switch (virtualKey) {
        case vk::kBack:
        case vk::kLeft:
            return keycode::kRewind;
        case vk::kReturn:
        case vk::kNext:
            return keycode::kSelect;
        case vk::kEscape:
        case vk::kEnd:
            return keycode::kMenu;
        case vk::kPrior:
            return keycode::kRecord;
        case vk::kHome:
            return keycode::kStop;
        case vk::kUp:
            return keycode::kUp;
        case vk::kRight:
            return keycode::kFastForward;
        case vk::kDown:
            return keycode::kDown;
        case vk::kInsert:
            return keycode::kPlay;
        case vk::kDelete:
            return keycode::kDelete;
        // These four numbers, 112 to 115, lie inside the range folded below, so they must be
        // matched first: 112 would otherwise leave as 80. Each has its own case because the codes
        // are not in key order (kF4 is 0x87, below kF1 at 0x88).
        case vk::kF1:
            return keycode::kF1;
        case vk::kF1 + 1:
            return keycode::kF2;
        case vk::kF1 + 2:
            return keycode::kF3;
        case vk::kF1 + 3:
            return keycode::kF4;
        default:
            break;
    }
    // The rest pass through by value, the range 97..122 folded down by 32 first.
    int v = virtualKey;
    if (v >= 97 && v <= 122) v -= 32;
    // 42, 43 and 47 are kPrint, kExecute and kHelp; 48 to 57 are the digits and 65 to 90 the
    // capital letters. All fit in a byte, so the cast loses nothing.
    if (v == 42 || v == 43 || v == 47 || (v >= 48 && v <= 57) || (v >= 65 && v <= 90)) return std::uint8_t(v);
    return std::nullopt;
}

// Tries the keypad meanings first, then the ranges that map by arithmetic, then single keys.
int VirtualKeyFromQtKey(int qtKey, bool keypad) {
    if (keypad) {
        // Keypad digits and operators have virtual keys of their own; keypad
        // navigation keys (no num lock) are the ordinary ones below.
        if (qtKey >= qtkey::k0 && qtKey <= qtkey::k9) return vk::kNumpad0 + (qtKey - qtkey::k0);
        // These operators are known only with keypad set; the same characters from the main keys
        // end at the final default and give 0.
        switch (qtKey) {
            case qtkey::kAsterisk:
                return vk::kMultiply;
            case qtkey::kPlus:
                return vk::kAdd;
            case qtkey::kMinus:
                return vk::kSubtract;
            case qtkey::kPeriod:
                return vk::kDecimal;
            case qtkey::kSlash:
                return vk::kDivide;
            default:
                break;
        }
    }
    // Digits and capital letters have the same number in both sets, for example 0x41 and 65 for A,
    // so they are returned unchanged.
    if ((qtKey >= qtkey::k0 && qtKey <= qtkey::k9) || (qtKey >= qtkey::kA && qtKey <= qtkey::kZ)) return qtKey;
    // F5 is 0x01000034, offset 4 from F1, and becomes 112 + 4 = 116.
    if (qtKey >= qtkey::kF1 && qtKey <= qtkey::kF24) return vk::kF1 + (qtKey - qtkey::kF1);
    switch (qtKey) {
        case qtkey::kEscape:
            return vk::kEscape;
        case qtkey::kTab:
            return vk::kTab;
        case qtkey::kBackspace:
            return vk::kBack;
        case qtkey::kReturn:
        case qtkey::kEnter:
            return vk::kReturn;
        case qtkey::kInsert:
            return vk::kInsert;
        case qtkey::kDelete:
            return vk::kDelete;
        case qtkey::kPrint:
            return vk::kPrint;
        case qtkey::kHome:
            return vk::kHome;
        case qtkey::kEnd:
            return vk::kEnd;
        case qtkey::kLeft:
            return vk::kLeft;
        case qtkey::kUp:
            return vk::kUp;
        case qtkey::kRight:
            return vk::kRight;
        case qtkey::kDown:
            return vk::kDown;
        case qtkey::kPageUp:
            return vk::kPrior;
        case qtkey::kPageDown:
            return vk::kNext;
        case qtkey::kHelp:
            return vk::kHelp;
        case qtkey::kExecute:
            return vk::kExecute;
        case qtkey::kSpace:
            return vk::kSpace;
        default:
            // No virtual key in this map is 0, so KeyCodeForQtKey can test for it and stop before
            // the second lookup.
            return 0;
    }
}

}  // namespace kestrel
