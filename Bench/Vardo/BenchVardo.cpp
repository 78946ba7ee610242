// The archive store's read speed: sequential extraction of a zlib-compressed file (4096-byte sectors)
// through TFileReadFile against inflating the same stored sectors with zlib directly, and lookups per
// second over ten open archives (classic hash tables and HET tables) against ten hash maps searched in
// the same order. The data is the file named by KESTRUNE_BENCH_CORPUS, else generated; with
// KESTRUNE_BENCH_SECTORS the stored sectors are also written there for vardo.sh's python3 reference.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// The archive is created with this sector size and LoadSectors cuts the stored data by it, so both
// must keep using the one constant.
constexpr std::uint32_t SectorSize = 4096;
constexpr int ArchiveCount = 10;
constexpr int FilesPerArchive = 2000;

// A linear congruential generator with a fixed start gives the same bytes on each run. About three
// steps in four append a word and the rest append 64 noise bytes, so the data is neither trivially
// compressible nor incompressible. It begins "block to " followed by the first noise.
Bytes GeneratedData(std::size_t size) {
  static const char* const words[] = {"install", "archive", "sector", "file", "the", "of", "data",  "and",
                                      "table",   "game",    "sound",  "to",   "a",   "is", "block", "patch"};
  Bytes data;
  std::uint32_t state = 1;
  // The low bits of such a generator repeat after short periods, which is why the draws below
  // shift them away before use.
  auto next = [&state] { return state = state * 1103515245u + 12345u; };
  while (data.size() < size) {
    if ((next() >> 16) % 4 != 3) {
      // The modulus has to equal the number of entries in words.
      const char* text = words[(next() >> 16) % 16];
      data.insert(data.end(), text, text + std::strlen(text));
      data.push_back(' ');
    } else {
      for (int byte = 0; byte < 64; ++byte) data.push_back(static_cast<std::uint8_t>(next() >> 24));
    }
  }
  // The last append can overshoot by up to 63 bytes; this trims it.
  data.resize(size);
  return data;
}

Bytes Corpus() {
  if (const char* path = std::getenv("KESTRUNE_BENCH_CORPUS")) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  return GeneratedData(32 << 20);
}

// A folder under the system's temporary folder, removed at exit.
struct Workspace {
  fs::path folder;
  Workspace() {
    std::random_device random;
    folder = fs::temp_directory_path() / ("bench-vardo-" + std::to_string(random()));
    fs::create_directories(folder);
  }
  ~Workspace() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code code;
    fs::remove_all(folder, code);
  }
};

// Built on first use. The fixtures call this inside their constructors, so the workspace is
// finished before them and destroyed after them; std::exit also destroys it, so the folder is
// removed on the failure paths too.
Workspace& Work() {
  static Workspace workspace;
  return workspace;
}

HTARCHIVE CreateArchive(const std::string& path) {
  HTFILE* unit = nullptr;
  HTARCHIVE archive = nullptr;
  TFileArchiveCreateParams params;
  params.sectorSize = SectorSize;
  // The short circuit matters: unit is dereferenced only once the disk file exists. Any failure
  // ends the process, so callers need not check the handle.
  if (!TFileCreateDiskFile(path.c_str(), TFILE_CREATE_REPLACE, 0, 0, &unit) ||
      !TFileCreateArchiveOnIOUnit(*unit, path.c_str(), 0, 0, &archive, &params)) {
    std::fprintf(stderr, "cannot create %s\n", path.c_str());
    std::exit(1);
  }
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(unit), "the file was only read");
  return archive;
}

// The size is declared first and one write delivers all of it, so data must fit a 32-bit length. A
// failing close counts as a failed write.
void AddFile(HTARCHIVE archive, const std::string& name, const Bytes& data) {
  HTFILE* file = nullptr;
  if (!TFileCreateFile(archive, name.c_str(), data.size(), 0x200, &file) ||
      !TFileWriteFile(file, data.data(), static_cast<std::uint32_t>(data.size())) || !TFileCloseFile(file)) {
    std::fprintf(stderr, "cannot write %s\n", name.c_str());
    std::exit(1);
  }
}

// Holds one archive for both extraction benchmarks, so they work on the same stored bytes.
// sectors[i] and lengths[i] describe the same sector.
struct ExtractionFixture {
  HTARCHIVE archive = nullptr;
  std::uint64_t size = 0;
  std::vector<Bytes> sectors;  // stored form: type byte + zlib stream, or the data as it is
  // Unpacked length of each sector: SectorSize except for a shorter last one.
  std::vector<std::uint32_t> lengths;

  ExtractionFixture() {
    const Bytes data = Corpus();
    const std::string path = (Work().folder / "extract.vda").string();
    HTARCHIVE created = CreateArchive(path);
    AddFile(created, "corpus", data);
    Kestrune::Debug::IgnoreFailure(TFileCloseArchive(created), "the bench reopens it at once, which fails loudly");
    if (!TFileOpenArchive(path.c_str(), 0, 0, &archive)) std::exit(1);
    size = data.size();
    LoadSectors();
  }

  // The stored bytes (raw access), cut at the sector offset table.
  void LoadSectors() {
    HTFILE* raw = nullptr;
    if (TFileOpenFile(archive, "corpus", TFILE_FILE_RAW, &raw) == 0) std::exit(1);
    Bytes stored(static_cast<std::size_t>(raw->GetFileCompressedSize()));
    std::uint32_t read = 0;
    if (!TFileReadFile(raw, stored.data(), static_cast<std::uint32_t>(stored.size()), &read)) std::exit(1);
    Kestrune::Debug::IgnoreFailure(TFileCloseFile(raw), "the file was only read");
    // Rounds up so that a partial last sector counts: 10000 bytes give 3 sectors, with unpacked
    // lengths 4096, 4096 and 1808.
    const std::size_t count = (size + SectorSize - 1) / SectorSize;
    // The stored data starts with 32-bit offsets counted from its own beginning. Sector i ends
    // where i + 1 starts, so 3 sectors need 4 entries. The copy avoids a misaligned or aliased
    // read.
    auto offset = [&stored](std::size_t i) {
      std::uint32_t value;
      std::memcpy(&value, stored.data() + 4 * i, 4);
      return value;
    };
    for (std::size_t i = 0; i < count; ++i) {
      sectors.emplace_back(stored.begin() + offset(i), stored.begin() + offset(i + 1));
      lengths.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(SectorSize, size - i * SectorSize)));
    }
    if (const char* dump = std::getenv("KESTRUNE_BENCH_SECTORS")) {
      std::ofstream out(dump, std::ios::binary);
      for (std::size_t i = 0; i < sectors.size(); ++i) {
        // Each record is the stored length, the unpacked length, then the stored bytes. The two
        // numbers are in the machine's byte order, which a reader of the dump must match.
        std::uint32_t head[2] = {static_cast<std::uint32_t>(sectors[i].size()), lengths[i]};
        out.write(reinterpret_cast<const char*>(head), sizeof head);
        out.write(reinterpret_cast<const char*>(sectors[i].data()), static_cast<std::streamsize>(sectors[i].size()));
      }
    }
  }
};

// Both benchmarks call this ahead of their timed loop, so building the archive is not measured.
ExtractionFixture& Extraction() {
  static ExtractionFixture fixture;
  return fixture;
}

// Opening and closing the file are part of the timed work, along with the reads.
void BM_ExtractSequential(benchmark::State& state) {
  ExtractionFixture& fixture = Extraction();
  Bytes buffer(1 << 20);
  for (auto _ : state) {
    HTFILE* file = nullptr;
    if (TFileOpenFile(fixture.archive, "corpus", 0, &file) == 0) state.SkipWithError("open failed");
    std::uint32_t read = 0;
    // A count below the buffer size ends the loop. A 32 MiB file fills the buffer 32 times, so a
    // 33rd call is made at the end of the file and has to succeed with a short count.
    do {
      if (!TFileReadFile(file, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &read)) {
        state.SkipWithError("read failed");
        break;
      }
    } while (read == buffer.size());
    Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "the file was only read");
    benchmark::DoNotOptimize(buffer.data());
  }
  // Counts unpacked bytes, as the direct benchmark does, so the two rates compare.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture.size));
}
BENCHMARK(BM_ExtractSequential)->Unit(benchmark::kMillisecond);

// The floor: zlib's inflate of the same sectors, with no archive around them.
void BM_InflateSectorsDirect(benchmark::State& state) {
  ExtractionFixture& fixture = Extraction();
  Bytes out(SectorSize);
  for (auto _ : state) {
    for (std::size_t i = 0; i < fixture.sectors.size(); ++i) {
      const Bytes& sector = fixture.sectors[i];
      // uncompress reads this as the room available and overwrites it with the length produced, so
      // it is set anew for each sector.
      uLongf length = fixture.lengths[i];
      // A sector stored shorter than its unpacked length is compressed: with 1500 stored bytes for
      // 4096, zlib gets the 1499 after the type byte. Otherwise the bytes are the data itself.
      if (sector.size() < fixture.lengths[i]) {
        uncompress(out.data(), &length, sector.data() + 1, static_cast<uLong>(sector.size() - 1));
      } else {
        std::memcpy(out.data(), sector.data(), sector.size());
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture.size));
}
BENCHMARK(BM_InflateSectorsDirect)->Unit(benchmark::kMillisecond);

// Each name goes into an archive and into the map of the same index, so both lookup benchmarks
// meet the same hits and misses.
struct LookupFixture {
  std::vector<std::string> paths;
  std::vector<std::string> names;  // one of each archive in turn, and names no archive has
  std::vector<std::unordered_set<std::string>> maps;

  LookupFixture() {
    for (int a = 0; a < ArchiveCount; ++a) {
      paths.push_back((Work().folder / ("lookup" + std::to_string(a) + ".vda")).string());
      HTARCHIVE archive = CreateArchive(paths.back());
      maps.emplace_back();
      for (int f = 0; f < FilesPerArchive; ++f) {
        std::string name = "Data\\Archive" + std::to_string(a) + "\\File" + std::to_string(f) + ".txt";
        AddFile(archive, name, Bytes(16, 'x'));
        maps.back().insert(name);
      }
      Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "the archive was only read");
    }
    // The fixed seed makes the sequence of queries the same on each run.
    std::mt19937 random(7);
    for (int i = 0; i < 4096; ++i) {
      // Eleven outcomes for ten archives, so roughly one query in eleven names Archive10, which
      // was never made, and has to be looked for everywhere.
      int a = static_cast<int>(random() % (ArchiveCount + 1));  // ArchiveCount: a missing name
      names.push_back("Data\\Archive" + std::to_string(a) + "\\File" + std::to_string(random() % FilesPerArchive) +
                      ".txt");
    }
  }
};

LookupFixture& Lookups() {
  static LookupFixture fixture;
  return fixture;
}

// range(0): 0 classic hash tables, 1 HET tables.
void BM_LookupTenArchives(benchmark::State& state) {
  LookupFixture& fixture = Lookups();
  std::vector<HTARCHIVE> open(ArchiveCount);
  // Both variants load the tables at open; only the HET flag differs.
  const std::uint32_t flags =
      state.range(0) != 0 ? TFILE_OPEN_USE_HET_BET | TFILE_OPEN_LOAD_TABLES : TFILE_OPEN_LOAD_TABLES;
  for (int a = 0; a < ArchiveCount; ++a) {
    if (!TFileOpenArchive(fixture.paths[a].c_str(), a, flags, &open[a])) state.SkipWithError("open failed");
  }
  std::size_t next = 0, found = 0;
  for (auto _ : state) {
    // No archive is named, so the lookup has to find which open archive holds the file.
    found += TFileFindFile(nullptr, fixture.names[next].c_str(), 0, nullptr) != 0;
    next = (next + 1) % fixture.names.size();
  }
  benchmark::DoNotOptimize(found);
  // Lookups without a named archive depend on what is open, so these are closed before the next
  // variant opens the same paths with other flags.
  for (HTARCHIVE archive : open)
    Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "the archive was only read");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LookupTenArchives)->Arg(0)->Arg(1);

// The reference: ten hash maps of the same names, searched one after the other like the archives.
void BM_LookupTenHashMaps(benchmark::State& state) {
  LookupFixture& fixture = Lookups();
  std::size_t next = 0, found = 0;
  for (auto _ : state) {
    const std::string& name = fixture.names[next];
    // Goes from the last map to the first, as the archives were opened with rising numbers. A name
    // in Archive7 takes three probes (9, 8, 7); a missing one takes all ten.
    for (auto map = fixture.maps.rbegin(); map != fixture.maps.rend(); ++map) {
      if (map->count(name) != 0) {
        ++found;
        break;
      }
    }
    next = (next + 1) % fixture.names.size();
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LookupTenHashMaps);

}  // namespace

// The registered benchmarks share one process and thus the fixtures; a fixture is built only if a
// benchmark that uses it runs.
BENCHMARK_MAIN();
