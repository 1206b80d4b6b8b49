// The extension rules and table that loading and writing share.

#include "base/failure_details.h"
#include "base/image_format.h"

#include <gtest/gtest.h>

TEST(FileExtension, FinalComponentRules) {
  struct Case {
    std::string path;
    std::optional<std::string> extension;
  };
  const Case cases[] = {
      {"photo.png", "png"},
      {"/srv/in/photo.JPG", "JPG"},
      {"dir.d/photo", std::nullopt},          // the dot is in a directory name
      {"archive.tar.gz", "gz"},               // the last dot counts
      {"photo.", ""},                         // present but empty
      {".png", std::nullopt},                 // a hidden file's only dot
      {"dir/.png", std::nullopt},
      {"..png", "png"},
      {"a/b.webp/", "webp"},                  // trailing separators make no component
      {"a/b.webp//", "webp"},
      {"a/b.webp/.", "webp"},                 // "." components are dropped
      {"a//b.png", "png"},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {".", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"photo.p\\ng", "p\\ng"},               // a backslash is no separator here
      {"照片.PNG", "PNG"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_extension(c.path), c.extension) << c.path;
}

TEST(FormatForExtension, TheTable) {
  struct Case {
    const char* extension;
    std::optional<ImageFileFormat> format;
    const char* name;
  };
  const Case cases[] = {
      {"avif", ImageFileFormat::Avif, "Avif"},    {"jpg", ImageFileFormat::Jpeg, "Jpeg"},
      {"jpeg", ImageFileFormat::Jpeg, "Jpeg"},    {"jfif", ImageFileFormat::Jpeg, "Jpeg"},
      {"png", ImageFileFormat::Png, "Png"},       {"apng", ImageFileFormat::Png, "Png"},
      {"gif", ImageFileFormat::Gif, "Gif"},       {"webp", ImageFileFormat::WebP, "WebP"},
      {"tif", ImageFileFormat::Tiff, "Tiff"},     {"tiff", ImageFileFormat::Tiff, "Tiff"},
      {"tga", ImageFileFormat::Tga, "Tga"},       {"dds", ImageFileFormat::Dds, "Dds"},
      {"bmp", ImageFileFormat::Bmp, "Bmp"},       {"ico", ImageFileFormat::Ico, "Ico"},
      {"hdr", ImageFileFormat::Hdr, "Hdr"},       {"exr", ImageFileFormat::OpenExr, "OpenExr"},
      {"pbm", ImageFileFormat::Pnm, "Pnm"},       {"pam", ImageFileFormat::Pnm, "Pnm"},
      {"ppm", ImageFileFormat::Pnm, "Pnm"},       {"pgm", ImageFileFormat::Pnm, "Pnm"},
      {"pnm", ImageFileFormat::Pnm, "Pnm"},       {"ff", ImageFileFormat::Farbfeld, "Farbfeld"},
      {"qoi", ImageFileFormat::Qoi, "Qoi"},       {"PnG", ImageFileFormat::Png, "Png"},
      {"WEBP", ImageFileFormat::WebP, "WebP"},    {"JFIF", ImageFileFormat::Jpeg, "Jpeg"},
      {"jpe", std::nullopt, ""},                  {"heic", std::nullopt, ""},
      {"png ", std::nullopt, ""},                 {"", std::nullopt, ""},
      {"p\xC3\xB1g", std::nullopt, ""},           {"\xC4\xB1\x63o", std::nullopt, ""},  // no Unicode folding
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_for_extension(c.extension), c.format) << c.extension;
    if (c.format) {
      EXPECT_EQ(format_display_name(*c.format), c.name);
    }
  }
}

TEST(UnrecognizedExtensionText, QuotesAndEscapes) {
  struct Case {
    std::string extension;
    std::string shown;  // between the backtick-dot and the closing backtick
  };
  const Case cases[] = {
      {"txt", "\"txt\""},
      {"TXT", "\"TXT\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"it's", "\"it's\""},
      {std::string("a\tb\nc\rd\0e", 9), "\"a\\tb\\nc\\rd\\0e\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},                   // C1 control
      {"\xC2\xA0", "\"\\u{a0}\""},                   // no-break space
      {"\xE2\x80\x8B", "\"\\u{200b}\""},             // zero-width space
      {"\xE2\x80\xA8", "\"\\u{2028}\""},             // line separator
      {"\xEF\xBB\xBF", "\"\\u{feff}\""},             // byte order mark
      {"\xCC\x81", "\"\\u{301}\""},                  // combining acute accent
      {"\xEE\x80\x80", "\"\\u{e000}\""},             // private use
      {"jpg\xE5\x9B\xBE", "\"jpg\xE5\x9B\xBE\""},    // printable UTF-8 as is
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji as is
      {"\xFF", "\"\\xFF\""},                         // not UTF-8
      {"a\xE2\x82z", "\"a\\xE2\\x82z\""},            // a cut-short sequence
      {"\xC0\xAF", "\"\\xC0\\xAF\""},                // overlong
      {"\xED\xA0\x80", "\"\\xED\\xA0\\x80\""},       // surrogate
  };
  for (const Case& c : cases)
    EXPECT_EQ(unrecognized_extension_text(c.extension),
              "The file extension `." + c.shown + "` was not recognized as an image format")
        << c.shown;
}
