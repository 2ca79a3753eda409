// The morvak program with its time of day held still, for tests of what a
// verb stamps with the time: `morvak-fixed-clock SECONDS[.NANOS] words...`
// runs the program's words at that many seconds after 1970-01-01T00:00:00Z.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/morvak/dispatch.h"
#include "platform/allocator.h"
#include "platform/decimal.h"
#include "testsupport/settable_clock.h"

int main(int argc, char** argv) {
  morvak::RetainFreedMemory();
  if (argc < 2) {
    std::fputs("usage: morvak-fixed-clock SECONDS[.NANOS] words...\n", stderr);
    return 125;
  }
  const std::string_view moment = argv[1];
  const auto dot = moment.find('.');
  const auto seconds = morvak::ParseDecimalInt64(moment.substr(0, dot));
  std::string nanos = dot == std::string_view::npos ? "0" : std::string(moment.substr(dot + 1));
  nanos.resize(9, '0');
  const auto fraction = morvak::ParseDecimalInt64(nanos);
  if (!seconds || !fraction || *fraction < 0) {
    std::fputs("morvak-fixed-clock: the moment is SECONDS[.NANOS]\n", stderr);
    return 125;
  }
  const auto since = std::chrono::seconds(*seconds) + std::chrono::nanoseconds(*fraction);
  const morvak::testsupport::SettableWallClock clock(
      morvak::WallClock::TimePoint(std::chrono::duration_cast<morvak::WallClock::TimePoint::duration>(since)));
  return morvak::cli::programMain(argc - 1, argv + 1, clock);
}
