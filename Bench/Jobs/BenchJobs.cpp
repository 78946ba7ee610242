// Empty jobs through the job system against a plain pipeline of std::thread workers fed by
// mutex-and-condition-variable queues, over the installer's pool shape: read (1 thread), work (cores - 2,
// at least 1) and write (1 thread). Both sides allocate one object per job. Prints each pair's ratio of
// real time (job system / plain pipeline; above 1 means the job system is slower, and the inverse is
// the ratio of jobs per second) and of the waiting thread's processor time ("CPU": the benchmark thread's
// own time while it waits, not while it queues the jobs; the job system's waiter pumps and sleeps on the
// controller's wake-up, the pipeline's waiter sleeps on a condition variable).
//   Chains:  many three-job chains read -> work -> write in flight at once (throughput).
//   Handoff: one chain of 64 jobs alternating pools, one job in flight (latency of one hand-off).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Source/System/Jobs/JobController.h"
#include "Source/System/Jobs/WorkOrder.h"
#include "Source/System/Thread/Thread.h"

namespace {

using namespace Kestrune::Jobs;

constexpr int ChainLength = 3;
constexpr int HandoffHops = 64;

enum Stage { ReadStage, WriteStage, WorkStage, StageCount };

// The pool of each step of a chain.
Stage ChainStage(int step) { return step == 0 ? ReadStage : step == 1 ? WorkStage : WriteStage; }
Stage HandoffStage(int step) {
  static constexpr Stage cycle[] = {ReadStage, WorkStage, WriteStage, WorkStage};
  return cycle[step % 4];
}

// The whole iteration is its time; only the wait counts as the benchmark thread's processor time.
template <typename Produce, typename Wait>
void TimeIteration(benchmark::State& state, Produce produce, Wait wait) {
  auto start = std::chrono::steady_clock::now();
  state.PauseTiming();
  produce();
  state.ResumeTiming();
  wait();
  state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

int WorkThreads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 2); }

// ---- The job system ----

constexpr std::uint32_t StageTypes[StageCount] = {PackJobType("read"), PackJobType("writ"), PackJobType("dcmp")};

class EmptyJob : public Job {
 public:
  EmptyJob(Stage stage, int inputCount) : Job(inputCount), type_(StageTypes[stage]) {}
  bool Execute() override {
    SetOutput(GetInput(0));
    return true;
  }
  std::uint32_t GetType() const override { return type_; }

 private:
  std::uint32_t type_;
};

// Set up by main for the whole run, so that pool threads are not counted.
JobController* controller = nullptr;

void SetUpPools(JobController& pools) {
  pools.AddWorkerPool(1);
  pools.AddWorkerPool(1);
  pools.AddWorkerPool(WorkThreads());
  for (int stage = 0; stage < StageCount; ++stage) pools.MapJobType(StageTypes[stage], stage);
}

void AssignChain(int length, Stage (*stageOf)(int)) {
  WorkOrder order;
  for (int step = 0; step < length; ++step) {
    RefPtr<Job> job = new EmptyJob(stageOf(step), 1);
    if (step == 0) job->SetInput(0, new JobData);
    order.AddJob(job);
    if (step > 0) order.Connect(step - 1, step, 0);
  }
  order.Assign(*controller);
}

void PumpUntilIdle() {
  std::uint64_t seen = controller->GetWakeCount();
  while (controller->Update()) seen = controller->WaitForWake(seen, 10);
}

void JobsChains(benchmark::State& state) {
  auto chains = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TimeIteration(
        state,
        [&] {
          for (int chain = 0; chain < chains; ++chain) AssignChain(ChainLength, ChainStage);
        },
        PumpUntilIdle);
  }
  state.SetItemsProcessed(state.iterations() * chains * ChainLength);
}

void JobsHandoff(benchmark::State& state) {
  for (auto _ : state)
    TimeIteration(
        state, [] { AssignChain(HandoffHops, HandoffStage); }, PumpUntilIdle);
  state.SetItemsProcessed(state.iterations() * HandoffHops);
}

// ---- The plain pipeline ----

struct Task {
  int step;
  int length;
  Stage (*stageOf)(int);
};

class Pipeline {
 public:
  Pipeline() {
    int threads[StageCount] = {1, 1, WorkThreads()};
    for (int stage = 0; stage < StageCount; ++stage) {
      for (int thread = 0; thread < threads[stage]; ++thread) workers_.emplace_back([this, stage] { Serve(stage); });
    }
  }
  ~Pipeline() {
    for (Queue& queue : queues_) {
      std::lock_guard<std::mutex> guard(queue.mutex);
      queue.stopping = true;
      queue.ready.notify_all();
    }
    for (std::thread& worker : workers_) worker.join();
  }

  void Start(int length, Stage (*stageOf)(int)) {
    {
      std::lock_guard<std::mutex> guard(doneMutex_);
      ++outstanding_;
    }
    Push(std::make_unique<Task>(Task{0, length, stageOf}));
  }
  void WaitUntilIdle() {
    std::unique_lock<std::mutex> lock(doneMutex_);
    allDone_.wait(lock, [this] { return outstanding_ == 0; });
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::unique_ptr<Task>> tasks;
    bool stopping = false;
  };

  void Push(std::unique_ptr<Task> task) {
    Queue& queue = queues_[task->stageOf(task->step)];
    std::lock_guard<std::mutex> guard(queue.mutex);
    queue.tasks.push_back(std::move(task));
    queue.ready.notify_one();
  }

  void Serve(int stage) {
    Queue& queue = queues_[stage];
    for (;;) {
      std::unique_ptr<Task> task;
      {
        std::unique_lock<std::mutex> lock(queue.mutex);
        queue.ready.wait(lock, [&queue] { return queue.stopping || !queue.tasks.empty(); });
        if (queue.tasks.empty()) return;
        task = std::move(queue.tasks.front());
        queue.tasks.pop_front();
      }
      if (task->step + 1 < task->length) {
        // One new object per job, as the job system allocates one job per step.
        Push(std::make_unique<Task>(Task{task->step + 1, task->length, task->stageOf}));
      } else {
        std::lock_guard<std::mutex> guard(doneMutex_);
        if (--outstanding_ == 0) allDone_.notify_all();
      }
    }
  }

  Queue queues_[StageCount];
  std::vector<std::thread> workers_;
  std::mutex doneMutex_;
  std::condition_variable allDone_;
  int outstanding_ = 0;
};

Pipeline* pipeline = nullptr;

void ReferenceChains(benchmark::State& state) {
  auto chains = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TimeIteration(
        state,
        [&] {
          for (int chain = 0; chain < chains; ++chain) pipeline->Start(ChainLength, ChainStage);
        },
        [] { pipeline->WaitUntilIdle(); });
  }
  state.SetItemsProcessed(state.iterations() * chains * ChainLength);
}

void ReferenceHandoff(benchmark::State& state) {
  for (auto _ : state) {
    TimeIteration(
        state, [] { pipeline->Start(HandoffHops, HandoffStage); }, [] { pipeline->WaitUntilIdle(); });
  }
  state.SetItemsProcessed(state.iterations() * HandoffHops);
}

BENCHMARK(JobsChains)->Name("Jobs/Chains")->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ReferenceChains)->Name("Reference/Chains")->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(JobsHandoff)->Name("Jobs/Handoff")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ReferenceHandoff)->Name("Reference/Handoff")->UseManualTime()->Unit(benchmark::kMicrosecond);

// Prints the usual table, then "Jobs/X" over "Reference/X" for every pair (of the medians when the runs
// are repeated: the machine is shared, so use --benchmark_repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With --benchmark_repetitions the median stands for the pair; a single run stands for itself.
      std::string name = run.benchmark_name();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name != "median") continue;
        name = name.substr(0, name.size() - std::string("_median").size());
      } else if (realTimes_.count(name) != 0 && run.repetitions > 1) {
        continue;
      }
      realTimes_[name] = run.GetAdjustedRealTime();
      cpuTimes_[name] = run.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    PrintRatios("real time (the inverse of jobs per second)", realTimes_);
    PrintRatios("the waiting thread's processor time", cpuTimes_);
  }

 private:
  static void PrintRatios(const char* what, const std::map<std::string, double>& times) {
    std::printf("\nRatio of %s, job system / std::thread + condition-variable queues:\n", what);
    for (const auto& [name, jobsTime] : times) {
      if (name.rfind("Jobs/", 0) != 0) continue;
      auto reference = times.find("Reference/" + name.substr(5));
      if (reference == times.end() || reference->second <= 0) continue;
      std::printf("  %-20s %.2f\n", name.substr(5).c_str(), jobsTime / reference->second);
    }
  }

  std::map<std::string, double> realTimes_;
  std::map<std::string, double> cpuTimes_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  JobController pools;
  SetUpPools(pools);
  controller = &pools;
  Pipeline reference;
  pipeline = &reference;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
