// The host's TimeZone (System/LocalTime/LocalTime.h) on Linux: the offset localtime_r reports for the
// moment (tm_gmtoff), after tzset, so a changed TZ setting is seen by the next call.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include "Source/System/LocalTime/LocalTime.h"

namespace Kestrune::Platform {

class HostTimeZone : public Time::TimeZone {
 public:
  bool GetUtcOffset(Time::Timestamp timestamp, std::int32_t* seconds) override;
};

}  // namespace Kestrune::Platform
