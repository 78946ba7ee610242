/*
 * Carries progress from the threads that report it to whichever display the slot holds at that
 * moment. ConnectProgressDisplay hooks up both sources: fractions reach the display through a
 * callback on the range stack, status lines through a global poster that calls ForwardStatusLine.
 * Both look the display up again for each report, so it can be set or removed after connecting.
 * The remaining functions turn fractions into percentages and texts into status lines.
 */
#include "Installer/Source/Engine/Progress/ProgressDisplay.h"

#include <atomic>

#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {
namespace {

std::atomic<StatusLinePoster> statusLinePoster{nullptr};
// The slot the status lines go to, once connected.
std::atomic<const ProgressDisplaySlot*> statusLineSlot{nullptr};

// The display that does nothing, which stands in while none is installed.
ProgressDisplay& SilentDisplay() {
  // Never destroyed, so a report made while static objects are torn down still finds an object.
  static NoDestructor<ProgressDisplay> display;
  return *display;
}

void ForwardStatusLine(const std::string& text, const char* format, bool force) {
  if (const ProgressDisplaySlot* slot = statusLineSlot.load())
    slot->Get().SetStatusText(text, format == nullptr ? std::string() : std::string(format), force);
}

}  // namespace

ProgressDisplay& ProgressDisplaySlot::Get() const {
  // Loaded once, so the null test and the dereference see the same pointer even when Set runs in
  // between.
  ProgressDisplay* display = display_.load();
  return display == nullptr ? SilentDisplay() : *display;
}

void SetStatusLinePoster(StatusLinePoster poster) { statusLinePoster.store(poster); }

void PostProgressStatusText(const std::string& text, const char* format, bool force) {
  if (const StatusLinePoster poster = statusLinePoster.load()) poster(text, format, force);
}

void ConnectProgressDisplay(ProgressRangeStack& ranges, const InstallerState& state, const ProgressDisplaySlot& slot) {
  ranges.SetReporter([&state, &slot](float fraction) {
    slot.Get().SetInstallProgress(
        fraction, ProgressItems{state.Counters().GetOperationsDone(), state.Counters().GetOperationsTotal()});
  });
  // The slot goes in before the poster, so a thread that finds the poster also finds the slot.
  statusLineSlot.store(&slot);
  SetStatusLinePoster(ForwardStatusLine);
}

int GetProgressPercent(float fraction) {
  // The bias is the 32-bit float just below one half: 0.995 stays 99, 0.996 becomes 100.
  const auto percent = static_cast<int>(static_cast<double>(fraction) * 100.0 + 0.4999989867210388);
  return percent < 1 ? 1 : percent;
}

std::string FormatProgressStatusLine(const LocalizationTable& messages, const std::string& text,
                                     const std::string& format) {
  return format.empty() ? text : FormatLocalized(messages, format.c_str(), text);
}

std::optional<InstallPercentText::Update> InstallPercentText::Next(float fraction) {
  // Written as a negation so that NaN is turned away too, before it reaches the cast to int.
  if (!(fraction > 0.0f)) return std::nullopt;
  Update update;
  update.percent = GetProgressPercent(fraction);
  update.force = update.percent == 100 || update.percent != lastPercentShown_;
  lastPercentShown_ = update.percent;
  return update;
}

}  // namespace Kestrune::Installer
