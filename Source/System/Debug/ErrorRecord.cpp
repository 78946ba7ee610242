/*
 * Keeps a last error code and a chain of failure records for each thread. Fail sets the code,
 * formats a message and passes it to PushError, which extends the chain through CreateErrorRecord
 * and stores the returned head. The state hangs off a thread_local holder, so chains need no lock;
 * the recording switch is the one value threads share, and it is atomic. Records and states come
 * from nothrow new, so running out of memory loses a record and raises no exception.
 */
#include "Source/System/Debug/ErrorRecord.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Kestrune::Debug {
namespace {

std::atomic<bool> recording{true};

char* CopyText(const char* text) {
  std::size_t length = std::strlen(text);
  char* copy = new (std::nothrow) char[length + 1];
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

void FreeRecord(ErrorRecord* record) {
  delete[] record->fullText;
  delete[] record->message;
  delete record;
}

// Owns the calling thread's state and frees it when the thread ends.
struct ThreadErrorStateHolder {
  ThreadErrorState* state = nullptr;
  ~ThreadErrorStateHolder() {
    if (state == nullptr) return;
    FreeErrorChain(state->chain);
    delete state;
  }
};

thread_local ThreadErrorStateHolder threadState;

}  // namespace

ThreadErrorState* GetThreadErrorState() {
  if (threadState.state == nullptr) threadState.state = new (std::nothrow) ThreadErrorState{0, nullptr};
  return threadState.state;
}

void SetLastErrorCode(std::int32_t code) {
  if (ThreadErrorState* state = GetThreadErrorState()) state->lastErrorCode = code;
}

std::int32_t GetLastErrorCode() {
  ThreadErrorState* state = GetThreadErrorState();
  return state != nullptr ? state->lastErrorCode : 0;
}

ErrorRecord* CreateErrorRecord(ErrorRecord* head, std::int32_t err, const char* message, std::int32_t facility) {
  if (!recording.load(std::memory_order_relaxed)) return nullptr;
  if (message == nullptr) message = "";
  std::int32_t index = head != nullptr ? head->index + 1 : 0;
  const char* older = head != nullptr ? head->fullText : "";

  // The 101 covers the 14 fixed characters of the format, two numbers of at most 11 characters
  // each and the terminator, 37 in all. Past the cap snprintf cuts the end, so the oldest text is
  // lost first.
  std::size_t capacity = std::strlen(older) + std::strlen(message) + 101;
  if (capacity > MaxErrorText + 1) capacity = MaxErrorText + 1;
  char* fullText = new (std::nothrow) char[capacity];
  char* messageCopy = CopyText(message);
  ErrorRecord* record = new (std::nothrow) ErrorRecord{};
  if (fullText == nullptr || messageCopy == nullptr || record == nullptr) {
    delete[] fullText;
    delete[] messageCopy;
    delete record;
    return nullptr;
  }
  std::snprintf(fullText, capacity, "[%d] err=%d text=%s\n%s", index, err, message, older);
  *record = ErrorRecord{nullptr, index, fullText, messageCopy, err, facility};
  if (head == nullptr) return record;

  // The head keeps its address and always holds the newest entry.
  std::swap(*head, *record);
  // After the swap `record` holds the old head's contents, its next pointer included, and the
  // head's next is null, so this one link joins the whole chain again.
  head->next = record;

  // Indexes start at 0, so index 16 means a 17th record was just added. A push adds one record, so
  // dropping the last one brings the chain back to 16.
  if (head->index >= MaxErrorRecords) {
    ErrorRecord* beforeOldest = head;
    while (beforeOldest->next->next != nullptr) beforeOldest = beforeOldest->next;
    FreeRecord(beforeOldest->next);
    beforeOldest->next = nullptr;
  }
  return head;
}

void PushError(const char* message, std::int32_t err, std::int32_t facility) {
  ThreadErrorState* state = GetThreadErrorState();
  if (state == nullptr) return;
  // A null result means nothing was recorded; storing it would lose the existing chain.
  if (ErrorRecord* head = CreateErrorRecord(state->chain, err, message, facility)) state->chain = head;
}

void PushErrorFormat(std::int32_t err, std::int32_t facility, const char* format, ...) {
  char message[MaxErrorText + 1];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  PushError(message, err, facility);
}

bool Fail(std::int32_t code, std::int32_t facility, const char* format, ...) {
  // Kept apart from the record, so the code is set even when recording is off or no record can be
  // allocated.
  SetLastErrorCode(code);
  char message[MaxErrorText + 1];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  PushError(message, code, facility);
  return false;
}

ErrorRecord* GetErrorChain() {
  ThreadErrorState* state = GetThreadErrorState();
  return state != nullptr ? state->chain : nullptr;
}

void SetErrorChain(ErrorRecord* head) {
  ThreadErrorState* state = GetThreadErrorState();
  if (state == nullptr) return;
  if (state->chain != head) FreeErrorChain(state->chain);
  state->chain = head;
}

void FreeErrorChain(ErrorRecord* head) {
  while (head != nullptr) {
    ErrorRecord* next = head->next;
    FreeRecord(head);
    head = next;
  }
}

void SetErrorRecording(bool on) { recording.store(on, std::memory_order_relaxed); }

bool HasOpenFailureError(const ErrorRecord* head) {
  for (; head != nullptr; head = head->next)
    if (head->err == ErrorOpenFailed && head->facility == FacilityFileSystem) return true;
  return false;
}

bool ForEachErrorWithFacility(ErrorRecord* head, std::int32_t facility, ErrorRecordVisitor visit, void* argument) {
  bool matched = false;
  // The next pointer is read after the visit, so a visitor must not free the record it is given.
  for (ErrorRecord* record = head; record != nullptr; record = record->next) {
    if (record->facility != facility) continue;
    visit(record, argument);
    matched = true;
  }
  return matched;
}

bool CollectErrorsWithCode(ErrorRecord* head, std::int32_t facility, std::vector<ErrorRecord*>* records) {
  // Captures nothing, so it converts to the plain function pointer; the vector travels through the
  // void argument.
  auto append = [](ErrorRecord* record, void* out) { static_cast<std::vector<ErrorRecord*>*>(out)->push_back(record); };
  return ForEachErrorWithFacility(head, facility, append, records);
}

}  // namespace Kestrune::Debug
