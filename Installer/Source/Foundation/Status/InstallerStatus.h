// InstallerStatus: the value every installer operation returns, merges and queues. It carries a
// severity, a message for the user (usually already localized) and an optional machine-readable
// detail. Callers combine statuses so that the worst level wins and the first failure code stays.
// A status is a plain value: copying it copies it faithfully, and nothing in it is shared. A status
// cannot be dropped unseen: one that is deliberately not passed on goes through IgnoreStatus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Source/System/Memory/StlAllocator.h"

namespace Kestrune::Installer {

enum StatusLevel : std::int32_t {
  StatusOk = 0,
  StatusInformation = 1,  // a plain line in the installation log
  StatusWarning = 2,      // processing goes on
  StatusError = 3,        // the current step stops
  StatusCancelled = 4,    // cancelled or halted by the user; not reported as an error
};

// Codes of StatusDetail.
enum StatusCode : std::int32_t {
  StatusCodeNone = 100,
  StatusCodeMediaReadError = 102,
  StatusCodeAccessDenied = 103,  // read-only or access denied
  StatusCodeFolderNotCreated = 104,
  StatusCodeDiskFull = 105,       // the detail text is the missing byte count, "%lld"
  StatusCodeFileNotOpened = 108,  // could not be opened or sized
  StatusCodeGeneralError = 109,   // errors made from a message only
  StatusCodeNotInArchive = 110,   // the archives looked in hold no such file
};

// Text of a StatusDetail; it allocates through the allocator stack.
using DetailText = std::basic_string<char, std::char_traits<char>, Kestrune::Memory::StlAllocator<char>>;

struct StatusDetail {
  StatusDetail() = default;
  // A null text counts as empty.
  StatusDetail(std::int32_t code, const char* text);

  std::int32_t code = StatusCodeNone;
  DetailText text;
};

class [[nodiscard]] InstallerStatus {
 public:
  // Level ok, empty message, no code.
  InstallerStatus() = default;
  InstallerStatus(StatusLevel level, std::string message, StatusDetail detail = {});

  StatusLevel GetLevel() const { return level_; }
  std::string GetMessage() const { return message_; }
  StatusDetail GetDetail() const { return detail_; }
  std::int32_t GetCode() const { return detail_.code; }
  bool IsError() const { return level_ > StatusWarning; }

  // Takes other's level and message, and its code and detail only while this status has no code yet
  // (code 100). A status whose message is later replaced by a more general one so still carries the
  // first failure's code and detail (the missing byte count of a full disk, for example).
  void Merge(const InstallerStatus& other);

  // Merge when other is at least as severe as this status; ties take the newer message.
  void MergeWorse(const InstallerStatus& other);

 private:
  StatusLevel level_ = StatusOk;
  std::string message_;
  StatusDetail detail_;
};

// Drops `status` on purpose; `why` says at the call why nothing is lost (it is read there, not here).
inline void IgnoreStatus(const InstallerStatus& status, const char* why) {
  static_cast<void>(status);
  static_cast<void>(why);
}

// Several statuses for the error list box, in order.
using InstallerStatusList = std::vector<InstallerStatus>;

// Factories. The "FromText" variants take a zero-terminated text; null counts as empty.
InstallerStatus LogStatus(std::string message);
InstallerStatus WarningStatus(std::string message);
InstallerStatus WarningStatusFromText(const char* message);
// Error statuses made from a message only carry the general error code, 109.
InstallerStatus ErrorStatus(std::string message);
InstallerStatus ErrorStatusFromText(const char* message);
InstallerStatus ErrorStatusWithDetail(std::string message, StatusDetail detail);
InstallerStatus ErrorStatusWithDetailFromText(const char* message, StatusDetail detail);
InstallerStatus CancelledStatus(std::string message);
InstallerStatus CancelledStatusFromText(const char* message);

}  // namespace Kestrune::Installer
