#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Logger, RecordFormatQuotesOnlyWhenNeeded) {
  EXPECT_EQ(Logger::FormatRecord("", Level::kInfo, "型号描述已加载", {{"count", 10}}),
            "level=INFO msg=型号描述已加载 count=10\n");
  EXPECT_EQ(Logger::FormatRecord("", Level::kWarn, "two words",
                                 {{"err", Error::New("open x: no such file")}, {"empty", ""}, {"ok", true}}),
            "level=WARN msg=\"two words\" err=\"open x: no such file\" empty=\"\" ok=true\n");
  EXPECT_EQ(Logger::FormatRecord("", Level::kError, "m", {{"addr", "a=b"}, {"q", "say \"hi\""}, {"w", 15min}}),
            "level=ERROR msg=m addr=\"a=b\" q=\"say \\\"hi\\\"\" w=15m0s\n");
}

TEST(Logger, LevelFilterAndTimePrefix) {
  std::vector<std::string> lines;
  Logger log(Level::kInfo, [&](std::string_view l) { lines.emplace_back(l); });
  log.Debug("hidden");
  log.Info("shown", {{"iface", "can0"}});
  ASSERT_EQ(lines.size(), 1u);
  std::regex re(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg=shown iface=can0\n$)");
  EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];

  Logger debug(Level::kDebug, [&](std::string_view l) { lines.emplace_back(l); });
  debug.Debug("now shown");
  EXPECT_EQ(lines.size(), 2u);
}

TEST(Logger, NeedsQuoting) {
  EXPECT_TRUE(LogValueNeedsQuoting(""));
  EXPECT_TRUE(LogValueNeedsQuoting("a b"));
  EXPECT_TRUE(LogValueNeedsQuoting("tab\t"));
  EXPECT_TRUE(LogValueNeedsQuoting("\xE3\x80\x80"));  // ideographic space
  EXPECT_FALSE(LogValueNeedsQuoting("127.0.0.1:7081"));
  EXPECT_FALSE(LogValueNeedsQuoting("设备初始化完成"));
}

}  // namespace
}  // namespace base
