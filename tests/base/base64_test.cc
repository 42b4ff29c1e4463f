#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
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

// Long inputs take the wide path in steps of twelve bytes and finish byte
// by byte: every length around those steps, every value of each six bits,
// against an encoder written bit by bit.
TEST(Base64Test, LongInputsMatchABitByBitEncoder) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto reference = [](const std::string& in) {
    std::string out;
    size_t bits = in.size() * 8;
    for (size_t i = 0; i < bits; i += 6) {
      unsigned v = 0;
      for (size_t b = i; b < i + 6; ++b) {
        unsigned bit = b < bits ? (static_cast<unsigned char>(in[b / 8]) >> (7 - b % 8)) & 1 : 0;
        v = v << 1 | bit;
      }
      out.push_back(kAlphabet[v]);
    }
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
  };
  std::string in;
  for (size_t n = 0; n < 100; ++n) {
    EXPECT_EQ(Base64Encode(in), reference(in)) << n;
    // Inside a buffer, by every encoder this processor has: with 0 to 16
    // bytes readable past the input (the buffer ends there, so a read beyond
    // it shows under the sanitizers), and nothing written beyond the 16
    // bytes of slack.
    using base64_internal::Encoder;
    for (Encoder e : {Encoder::kScalar, Encoder::kSsse3, Encoder::kVbmi}) {
      if (!base64_internal::Available(e)) continue;
      for (size_t after = 0; after <= 16; ++after) {
        auto buffer = std::make_unique<char[]>(n + after);
        std::memcpy(buffer.get(), in.data(), n);
        std::memset(buffer.get() + n, '\xff', after);
        std::string out(Base64EncodedSize(n) + 16 + 8, '#');
        char* end = base64_internal::EncodeInBufferWith(e, std::string_view(buffer.get(), n),
                                                        buffer.get() + n + after, out.data());
        ASSERT_EQ(end - out.data(), static_cast<ptrdiff_t>(Base64EncodedSize(n))) << n;
        EXPECT_EQ(out.substr(0, Base64EncodedSize(n)), reference(in)) << n << " " << after << " " << int(e);
        EXPECT_EQ(out.substr(out.size() - 8), "########") << n;
      }
    }
    std::string back;
    size_t pos = 0;
    ASSERT_TRUE(Base64Decode(Base64Encode(in), &back, &pos));
    EXPECT_EQ(back, in);
    in.push_back(static_cast<char>(n * 37 + 251));  // every value of each six bits, 0xfb.. for "+/"
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(Base64Encode(all), reference(all));
  EXPECT_EQ(Base64EncodeRaw(all), reference(all).substr(0, 342));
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

// Long texts are decoded sixteen characters at a step: a character outside
// the alphabet (each neighbour of its ranges) stops decoding at its own
// position wherever it stands, and a line break anywhere is skipped.
TEST(Base64Test, LongDecodeErrorsReportTheOffsetAtEveryPosition) {
  std::string bytes;
  for (int i = 0; i < 45; ++i) bytes.push_back(static_cast<char>(i * 37 + 251));
  const std::string text = Base64Encode(bytes);  // 60 characters
  for (size_t at = 0; at < text.size(); ++at) {
    for (char bad : {'*', ',', '.', ':', '@', '[', '`', '{', '-', '_', ' ', '\0', '\x80', '\xff'}) {
      std::string in = text;
      in[at] = bad;
      std::string out;
      size_t pos = 0;
      EXPECT_FALSE(Base64Decode(in, &out, &pos)) << at;
      EXPECT_EQ(pos, at) << at << " " << static_cast<int>(bad);
    }
    std::string in = text;
    in.insert(at, "\n");
    std::string out;
    size_t pos = 0;
    ASSERT_TRUE(Base64Decode(in, &out, &pos)) << at;
    EXPECT_EQ(out, bytes) << at;
  }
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
