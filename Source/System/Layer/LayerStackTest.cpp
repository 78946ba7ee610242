#include "Source/System/Layer/LayerStack.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Kestrune::Layer::LayerStack;
using Kestrune::Layer::MakeTemplate;
using Kestrune::Layer::MakeUniformTemplate;
using Kestrune::Layer::OperationCode;

struct TraceRequest {
  std::uint32_t operation;
  std::string trace;
};

using Record = Kestrune::Layer::LayerRecord<TraceRequest, 3>;

// Each handler appends its name and passes the request on, so the trace shows the path it took.
template <char Name>
bool Step(Record* through, TraceRequest* request) {
  request->trace += Name;
  return Kestrune::Layer::Forward(through, request) || through->next == nullptr;
}

// A layer that answers op 1 itself and fails when asked to go below the bottom.
bool Answer(Record*, TraceRequest* request) {
  request->trace += '!';
  return true;
}

constinit Record Bottom = MakeTemplate(
    &Bottom, {{OperationCode(0), &Step<'b'>}, {OperationCode(1), &Step<'b'>}, {OperationCode(2), &Answer}});
constinit Record Middle = MakeTemplate(&Middle, {{OperationCode(0), &Step<'m'>}});
constinit Record Top = MakeTemplate(&Top, {{OperationCode(1), &Step<'t'>}, {OperationCode(2), &Step<'t'>}});

std::string TraceOf(LayerStack<Record>& stack, std::size_t slot) {
  TraceRequest request{OperationCode(slot), ""};
  stack.Dispatch(&request);
  return request.trace;
}

TEST(LayerStack, HandlersStayContiguousFromTheTopAfterPacking) {
  LayerStack<Record> stack;
  ASSERT_NE(stack.Push(Bottom), nullptr);
  ASSERT_NE(stack.Push(Middle), nullptr);
  ASSERT_NE(stack.Push(Top), nullptr);

  struct Case {
    std::size_t slot;
    const char* expectedTrace;
  } cases[] = {
      {0, "mb"},  // top had none: the middle handler moved up, then the bottom one
      {1, "tb"},  // middle had none: top then bottom
      {2, "t!"},  // middle had none: top then the bottom's answer
  };
  for (const Case& c : cases) EXPECT_EQ(TraceOf(stack, c.slot), c.expectedTrace) << "slot " << c.slot;

  // Empty slots collect at the bottom; identity still names the template.
  Record* bottom = stack.Top()->next->next;
  EXPECT_EQ(bottom->identity, &Bottom);
  EXPECT_EQ(bottom->slots[0], nullptr);
  EXPECT_EQ(bottom->next, nullptr);
  stack.Release();
  EXPECT_TRUE(stack.Empty());
}

TEST(LayerStack, UnknownOrMisalignedCodesAndEmptyStacksFail) {
  LayerStack<Record> stack;
  TraceRequest request{8, ""};
  EXPECT_FALSE(stack.Dispatch(&request));
  stack.Push(Bottom);
  for (std::uint32_t code : {0u, 4u, 9u, 20u, 0xFFFFFFFFu}) {
    request = {code, ""};
    EXPECT_FALSE(stack.Dispatch(&request)) << code;
    EXPECT_EQ(request.trace, "");
  }
  stack.Release();
}

// A record with a field of its own besides the generic ones, as the archive IO stack has.
struct FlaggedRecord {
  using RequestType = TraceRequest;
  using Handler = bool (*)(FlaggedRecord* through, TraceRequest* request);
  static constexpr std::size_t Slots = 3;

  std::uint32_t flags;
  const FlaggedRecord* identity;
  FlaggedRecord* next;
  Handler slots[Slots];
};

bool Flagged(FlaggedRecord*, TraceRequest* request) {
  request->trace += 'f';
  return true;
}

constinit FlaggedRecord OneSlot = MakeTemplate(&OneSlot, {{OperationCode(2), &Flagged}});
constinit FlaggedRecord EverySlot = MakeUniformTemplate(&EverySlot, &Flagged);

TEST(LayerStack, TemplatesOfAnyRecordFillTheSlotsTheirCodesName) {
  EXPECT_EQ(OneSlot.identity, &OneSlot);
  EXPECT_EQ(OneSlot.flags, 0u);
  EXPECT_EQ(OneSlot.next, nullptr);
  EXPECT_EQ(OneSlot.slots[0], nullptr);
  EXPECT_EQ(OneSlot.slots[1], nullptr);
  EXPECT_EQ(OneSlot.slots[2], &Flagged);
  for (auto slot : EverySlot.slots) EXPECT_EQ(slot, &Flagged);
  TraceRequest request{OperationCode(2), ""};
  EXPECT_TRUE(Kestrune::Layer::Dispatch(&OneSlot, &request));
  EXPECT_EQ(request.trace, "f");
}

TEST(LayerStack, PushedRecordIsACopyOfTheTemplate) {
  LayerStack<Record> stack;
  Record* first = stack.Push(Bottom);
  Record* second = stack.Push(Bottom);
  EXPECT_NE(first, &Bottom);
  EXPECT_NE(first, second);
  EXPECT_EQ(Bottom.next, nullptr);
  EXPECT_EQ(second->next, first);
  stack.Release();
}

}  // namespace
