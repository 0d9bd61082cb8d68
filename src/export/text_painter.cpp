/*
 * Turns a font request into rendered glyphs and blends text into a bitmap with them. SetFont finds
 * a file through fontconfig, opens and scales it with FreeType and fills a glyph cache; TextWidth
 * and Draw then decode UTF-8 one code point at a time and take glyphs from that cache, rendering
 * those not yet in it. Until SetFont has succeeded, TextWidth gives 0 and Draw leaves the bitmap
 * alone. The cache belongs to one face and size, so each SetFont call empties it. Fontconfig
 * lookups share one process-wide lock; the cache has none of its own.
 */
#include "export/text_painter.h"

#include "export/library_allocations.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kestrel {

namespace {

struct Glyph {
    int left = 0;     // from the pen position to the first column
    int top = 0;      // from the baseline up to the first row
    int width = 0;
    int rows = 0;
    int advance = 0;  // pixels
    std::vector<std::uint8_t> coverage;
};

std::mutex& FontconfigLock() {
    static std::mutex m;
    return m;
}

// fontconfig family for a face name. "Arial" resolves to its metric twin so
// labels keep their width whether or not the alias is configured.
std::string FamilyFor(const std::string& face) {
    if (face.empty()) return "DejaVu Sans";
    std::string lower(face);
    // The unsigned char parameter keeps bytes above 0x7F from reaching tolower as negative values,
    // which it does not accept.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "arial") return "Liberation Sans";
    return face;
}

bool MatchFontFile(const std::string& family, int weight, bool italic, std::string& file, int& index) {
    std::lock_guard g(FontconfigLock());
    const LibraryAllocations libraryOwned;
    if (!FcInit()) return false;
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return false;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    // Fontconfig has its own weight scale: 400 becomes 80 (regular) and 700 becomes 200 (bold).
    FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(std::clamp(weight, 1, 1000)));
    FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // FcFontMatch expects both substitutions to have run: the first applies the configured
    // aliases, the second fills in defaults. The match is the nearest font, so an unknown family
    // can still yield a file.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) return false;
    FcChar8* path = nullptr;
    int faceIndex = 0;
    bool ok = FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path;
    if (ok) {
        // path points into match, so the name is copied before the pattern is destroyed.
        file = reinterpret_cast<const char*>(path);
        if (FcPatternGetInteger(match, FC_INDEX, 0, &faceIndex) != FcResultMatch) faceIndex = 0;
        index = faceIndex;
    }
    FcPatternDestroy(match);
    return ok;
}

// Next code point of UTF-8 text; malformed bytes stand for themselves.
char32_t NextCodePoint(std::string_view text, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(text[i++]);
    if (b0 < 0x80) return b0;
    // The lead byte tells how many continuation bytes follow, and the mask below keeps its payload
    // bits. For C3 A9, extra is 1, cp starts as 3, and (3 << 6) | 0x29 gives 0xE9.
    int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
    char32_t cp = b0 & (0x3F >> extra);
    if (extra == 0) return b0;
    for (int k = 0; k < extra; ++k) {
        if (i >= text.size()) return 0xFFFD;
        const auto b = static_cast<unsigned char>(text[i]);
        // The offending byte is not consumed: the next call starts at it, so a cut-off sequence
        // does not swallow the character behind it.
        if ((b & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    return cp;
}

}  // namespace

struct TextPainter::Impl {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::string file;
    int ascender = 0;
    int cellHeight = 0;
    std::unordered_map<char32_t, Glyph> glyphs;

    // The face goes first: closing the library frees the faces still open in it, and their handles
    // would then dangle.
    ~Impl() {
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }

    // Returns the cached glyph or renders it now. The reference survives later insertions, as
    // unordered_map does not move its elements, but not the clear in SetFont.
    const Glyph& GlyphFor(char32_t cp) {
        auto it = glyphs.find(cp);
        if (it != glyphs.end()) return it->second;
        Glyph g;
        if (face && FT_Load_Char(face, cp, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) == 0) {
            const FT_GlyphSlot slot = face->glyph;
            const FT_Bitmap& bm = slot->bitmap;
            g.left = slot->bitmap_left;
            g.top = slot->bitmap_top;
            // The advance comes in 1/64 pixel; adding 32 rounds to the nearest pixel: 600 (9.375)
            // gives 9, 608 (9.5) gives 10.
            g.advance = static_cast<int>((slot->advance.x + 32) >> 6);
            if (bm.pixel_mode == FT_PIXEL_MODE_GRAY && bm.buffer) {
                g.width = static_cast<int>(bm.width);
                g.rows = static_cast<int>(bm.rows);
                g.coverage.resize(static_cast<std::size_t>(g.width) * g.rows);
                for (int r = 0; r < g.rows; ++r) {
                    // FreeType reuses the slot at the next load, so the coverage is copied out,
                    // row by row because pitch may be wider than the row.
                    std::copy_n(bm.buffer + static_cast<std::ptrdiff_t>(r) * bm.pitch, g.width,
                                g.coverage.data() + static_cast<std::size_t>(r) * g.width);
                }
            }
        }
        // A glyph that failed to load is stored as well: it has no rows and advance 0, and is not
        // tried again.
        return glyphs.emplace(cp, std::move(g)).first->second;
    }
};

TextPainter::TextPainter() : impl_(std::make_unique<Impl>()) {
    if (FT_Init_FreeType(&impl_->library) != 0) impl_->library = nullptr;
}

TextPainter::~TextPainter() = default;

bool TextPainter::SetFont(const std::string& face, int cellHeight, int weight, bool italic) {
    Impl& m = *impl_;
    // The old font is given up before anything can fail, so after a false return HasFont is false
    // and FontFile is empty.
    if (m.face) FT_Done_Face(m.face);
    m.face = nullptr;
    m.glyphs.clear();
    m.file.clear();
    m.ascender = 0;
    m.cellHeight = 0;
    if (!m.library || cellHeight <= 0) return false;
    std::string file;
    int index = 0;
    if (!MatchFontFile(FamilyFor(face), weight, italic, file, index)) return false;
    if (FT_New_Face(m.library, file.c_str(), index, &m.face) != 0) {
        m.face = nullptr;
        return false;
    }
    FT_Size_RequestRec request{};
    request.type = FT_SIZE_REQUEST_TYPE_CELL;
    // Sizes are in 1/64 pixel, so a cell of 20 pixels asks for 1280. The cell type fits ascender
    // plus descender into that height, not the em square; the width left at 0 follows the same
    // scale.
    request.height = static_cast<FT_Long>(cellHeight) * 64;
    if (FT_Request_Size(m.face, &request) != 0) {
        FT_Done_Face(m.face);
        m.face = nullptr;
        return false;
    }
    m.file = file;
    m.ascender = static_cast<int>((m.face->size->metrics.ascender + 32) >> 6);
    m.cellHeight = cellHeight;
    // Digits, letters and punctuation of stamps and labels are rendered once here.
    for (char32_t cp = 32; cp < 127; ++cp) m.GlyphFor(cp);
    return true;
}

bool TextPainter::HasFont() const { return impl_->face != nullptr; }

const std::string& TextPainter::FontFile() const { return impl_->file; }

int TextPainter::CellHeight() const { return impl_->cellHeight; }

int TextPainter::TextWidth(std::string_view text) {
    if (!impl_->face) return 0;
    int width = 0;
    // Sums the advances by which Draw moves its pen, so text drawn next at x plus this width
    // continues the line. Uncached glyphs are rendered here too.
    for (std::size_t i = 0; i < text.size();) width += impl_->GlyphFor(NextCodePoint(text, i)).advance;
    return width;
}

void TextPainter::Draw(const Dib24View& target, int x, int y, std::string_view text, Rgb colour) {
    Impl& m = *impl_;
    if (!m.face || !target.pixels || target.width <= 0 || target.height <= 0) return;
    const int baseline = y + m.ascender;
    const std::size_t stride = static_cast<std::size_t>(target.width) * 3;
    int pen = x;
    for (std::size_t i = 0; i < text.size();) {
        const Glyph& g = m.GlyphFor(NextCodePoint(text, i));
        const int gx = pen + g.left;
        const int gy = baseline - g.top;
        for (int r = 0; r < g.rows; ++r) {
            const int row = gy + r;
            if (row < 0 || row >= target.height) continue;
            // Rows are counted from the top but stored bottom-up: with height 100, row 0 lies in
            // memory row 99.
            std::uint8_t* line = target.pixels + static_cast<std::size_t>(target.height - 1 - row) * stride;
            const std::uint8_t* cov = g.coverage.data() + static_cast<std::size_t>(r) * g.width;
            for (int c = 0; c < g.width; ++c) {
                const int col = gx + c;
                const unsigned a = cov[c];
                // Clipping is per pixel, so a glyph that straddles an edge still shows its inner
                // part.
                if (a == 0 || col < 0 || col >= target.width) continue;
                std::uint8_t* p = line + static_cast<std::size_t>(col) * 3;
                const unsigned inv = 255 - a;
                // Mixes old value and colour by coverage, with 127 added to round. Coverage 255
                // gives the colour itself; 128 of colour 255 over 0 gives (32640 + 127) / 255 =
                // 128.
                p[0] = static_cast<std::uint8_t>((p[0] * inv + colour.blue * a + 127) / 255);
                p[1] = static_cast<std::uint8_t>((p[1] * inv + colour.green * a + 127) / 255);
                p[2] = static_cast<std::uint8_t>((p[2] * inv + colour.red * a + 127) / 255);
            }
        }
        pen += g.advance;
    }
}

}  // namespace kestrel
