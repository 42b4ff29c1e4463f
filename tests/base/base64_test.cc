#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kova {
namespace {

TEST(Base64Test, EncodesPaddedAndRaw) {
  struct Case {
    std::string in, padded, raw;
  } cases[] = {
      {"", "", ""},
      {"\x12", "Eg==", "Eg"},
      {"\x12\x34", "EjQ=", "EjQ"},
      {"\x12\x34\x56", "EjRW", "EjRW"},
      {"\xaa\xbb\xcc", "qrvM", "qrvM"},
      {"\xfb\xff\xbf", "+/+/", "+/+/"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08", "AQIDBAUGBwg=", "AQIDBAUGBwg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.padded);
    EXPECT_EQ(Base64EncodeRaw(c.in), c.raw);
    std::string out;
    size_t pos = 99;
    ASSERT_TRUE(Base64Decode(c.padded, &out, &pos)) << c.padded;
    EXPECT_EQ(out, c.in);
    out.clear();
    ASSERT_TRUE(Base64DecodeRaw(c.raw, &out, &pos)) << c.raw;
    EXPECT_EQ(out, c.in);
  }
}

TEST(Base64Test, PaddedDecodeErrorsReportTheOffset) {
  struct Case {
    std::string in;
    long want;  // -1: accepted
    std::string bytes;
  } cases[] = {
      {"EjQ", 0, ""},            // final group cut short: where it starts
      {"AQIDEjQ", 4, ""},        //
      {"-_8=", 0, ""},           // URL-safe alphabet
      {"Ej\nQ=", -1, "\x12\x34"},  // line breaks are skipped
      {"\r\nEjQ=\r\n", -1, "\x12\x34"},
      {"EjQ==", 4, ""},          // surplus padding
      {"Eg=", 3, ""},            // one "=" where two are needed
      {"Eg=x", 2, ""},
      {"E===", 1, ""},
      {"====", 0, ""},
      {"EjQ=EjQ=", 4, ""},       // text after the padding
      {"Eg", 0, ""},
      {"E", 0, ""},
      {"EjRWE", 4, ""},
      {"Ej Q=", 2, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    size_t pos = 0;
    bool ok = Base64Decode(c.in, &out, &pos);
    if (c.want < 0) {
      EXPECT_TRUE(ok) << c.in;
      EXPECT_EQ(out, c.bytes);
    } else {
      EXPECT_FALSE(ok) << c.in;
      EXPECT_EQ(pos, static_cast<size_t>(c.want)) << c.in;
    }
  }
  EXPECT_EQ(Base64ErrorText(7), "illegal base64 data at input byte 7");
}

TEST(Base64Test, RawDecodeRejectsPaddingAndLoneCharacter) {
  std::string out;
  size_t pos = 0;
  EXPECT_FALSE(Base64DecodeRaw("EjQ=", &out, &pos));
  EXPECT_EQ(pos, 3u);
  EXPECT_FALSE(Base64DecodeRaw("EjRWE", &out, &pos));
  EXPECT_EQ(pos, 4u);
}

}  // namespace
}  // namespace kova
