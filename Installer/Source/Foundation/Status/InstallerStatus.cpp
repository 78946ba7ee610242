/*
 * Builds statuses and combines them. The factories all end in the one constructor, and the text
 * variants first turn null into an empty string, since a std::string must not be constructed from
 * a null pointer. Merge overwrites level and message but holds on to a detail whose code is
 * already set; MergeWorse puts a level check in front of it.
 */
#include "Installer/Source/Foundation/Status/InstallerStatus.h"

#include <utility>

namespace Kestrune::Installer {

namespace {

std::string TextOrEmpty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

StatusDetail::StatusDetail(std::int32_t code, const char* text) : code(code), text(text != nullptr ? text : "") {}

InstallerStatus::InstallerStatus(StatusLevel level, std::string message, StatusDetail detail)
    : level_(level), message_(std::move(message)), detail_(std::move(detail)) {}

void InstallerStatus::Merge(const InstallerStatus& other) {
  if (this == &other) return;
  level_ = other.level_;
  message_ = other.message_;
  // Code and text are taken together, so a code is not paired with another status's text. While
  // both codes are 100, the newer text still replaces the older.
  if (detail_.code == StatusCodeNone) detail_ = other.detail_;
}

void InstallerStatus::MergeWorse(const InstallerStatus& other) {
  // Relies on the numeric order of StatusLevel: cancelled (4) replaces an error (3), but not the
  // reverse. A less severe status is ignored whole, including its code.
  if (other.level_ >= level_) Merge(other);
}

InstallerStatus LogStatus(std::string message) { return InstallerStatus(StatusInformation, std::move(message)); }

InstallerStatus WarningStatus(std::string message) { return InstallerStatus(StatusWarning, std::move(message)); }

InstallerStatus WarningStatusFromText(const char* message) { return WarningStatus(TextOrEmpty(message)); }

InstallerStatus ErrorStatus(std::string message) {
  return ErrorStatusWithDetail(std::move(message), StatusDetail(StatusCodeGeneralError, ""));
}

InstallerStatus ErrorStatusFromText(const char* message) { return ErrorStatus(TextOrEmpty(message)); }

InstallerStatus ErrorStatusWithDetail(std::string message, StatusDetail detail) {
  return InstallerStatus(StatusError, std::move(message), std::move(detail));
}

InstallerStatus ErrorStatusWithDetailFromText(const char* message, StatusDetail detail) {
  return ErrorStatusWithDetail(TextOrEmpty(message), std::move(detail));
}

InstallerStatus CancelledStatus(std::string message) { return InstallerStatus(StatusCancelled, std::move(message)); }

InstallerStatus CancelledStatusFromText(const char* message) { return CancelledStatus(TextOrEmpty(message)); }

}  // namespace Kestrune::Installer
