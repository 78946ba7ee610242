// Throughput of the compression dispatcher per codec and block size, the decode-only codecs, the
// dispatcher's overhead over calling libdeflate and the LZMA SDK directly, and the inflaters one per
// core on the same sectors: a zlib stream set up for each sector (as the sector reader once did),
// libdeflate (as it does now) and, where it is installed, ISA-L. The data is the file named by
// KESTRUNE_BENCH_CORPUS (compression.sh passes the same file to its python3 reference), else a
// generated mix of text, zero-padded records and random bytes; the sectors are cut from the file named
// by KESTRUNE_BENCH_SECTORS (compression.sh: the files of a generated game), else from the same data.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <lzma/LzmaDec.h>
#include <zlib.h>
#ifdef KESTRUNE_BENCH_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Source/System/Compression/CodecMemory.h"
#include "Source/System/Compression/Codecs.h"
#include "Source/System/Compression/Compression.h"
#include "Source/System/Compression/Test/TestEncoders.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes GeneratedData(std::size_t size) {
  static const char* const words[] = {"install", "archive", "sector", "file", "the", "of", "data",  "and",
                                      "table",   "game",    "sound",  "to",   "a",   "is", "block", "patch"};
  Bytes data;
  std::uint32_t state = 1;
  auto next = [&state] { return state = state * 1103515245u + 12345u; };
  while (data.size() < size) {
    const std::uint32_t kind = (next() >> 16) % 4;
    if (kind < 2) {
      for (int word = 0; word < 40; ++word) {
        const char* text = words[(next() >> 16) % 16];
        data.insert(data.end(), text, text + std::strlen(text));
        data.push_back(word % 12 == 11 ? '\n' : ' ');
      }
    } else if (kind == 2) {
      for (int record = 0; record < 16; ++record) {
        const std::uint32_t value = next() >> 20;
        for (int byte = 0; byte < 4; ++byte) data.push_back(static_cast<std::uint8_t>(value >> (8 * byte)));
        data.insert(data.end(), 28, 0);
      }
    } else {
      for (int byte = 0; byte < 256; ++byte) data.push_back(static_cast<std::uint8_t>(next() >> 24));
    }
  }
  data.resize(size);
  return data;
}

// The file an environment variable names, else the generated data.
Bytes DataFrom(const char* variable) {
  if (const char* path = std::getenv(variable)) {
    std::ifstream in(path, std::ios::binary);
    Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!bytes.empty()) return bytes;
  }
  return GeneratedData(4 << 20);
}

const Bytes& Corpus() {
  static const Bytes corpus = DataFrom("KESTRUNE_BENCH_CORPUS");
  return corpus;
}

// The first 64 blocks of one size of the corpus (as many as the python3 reference times), each compressed
// with one type.
struct BlockSet {
  std::vector<Bytes> plain;
  std::vector<Bytes> blocks;
};

BlockSet MakeBlockSet(std::uint8_t type, std::size_t blockSize) {
  BlockSet set;
  const Bytes& corpus = Corpus();
  constexpr std::size_t MaxBlocks = 64;
  for (std::size_t offset = 0; offset + blockSize <= corpus.size() && set.plain.size() < MaxBlocks;
       offset += blockSize) {
    Bytes plain(corpus.begin() + static_cast<std::ptrdiff_t>(offset),
                corpus.begin() + static_cast<std::ptrdiff_t>(offset + blockSize));
    Bytes block(blockSize);
    std::uint32_t length = static_cast<std::uint32_t>(blockSize);
    bool needsChecksum;
    const System_TComp::CompressionRequest request = {type, 0};
    System_TComp::Compress(block.data(), &length, &needsChecksum, plain.data(), length, 1, &request);
    block.resize(length);
    set.plain.push_back(std::move(plain));
    set.blocks.push_back(std::move(block));
  }
  return set;
}

void ReportRatio(benchmark::State& state, const BlockSet& set) {
  std::size_t stored = 0, plain = 0;
  for (std::size_t index = 0; index < set.blocks.size(); ++index) {
    stored += set.blocks[index].size();
    plain += set.plain[index].size();
  }
  state.counters["stored_ratio"] = static_cast<double>(stored) / static_cast<double>(plain);
}

void BM_Compress(benchmark::State& state) {
  const auto type = static_cast<std::uint8_t>(state.range(0));
  const auto blockSize = static_cast<std::size_t>(state.range(1));
  const BlockSet set = MakeBlockSet(type, blockSize);
  Bytes output(blockSize);
  const System_TComp::CompressionRequest request = {type, 0};
  std::size_t index = 0;
  for (auto _ : state) {
    std::uint32_t length = static_cast<std::uint32_t>(blockSize);
    bool needsChecksum;
    System_TComp::Compress(output.data(), &length, &needsChecksum, set.plain[index].data(), length, 1, &request);
    benchmark::DoNotOptimize(output.data());
    index = (index + 1) % set.plain.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blockSize));
  ReportRatio(state, set);
}

void BM_Decompress(benchmark::State& state) {
  const auto type = static_cast<std::uint8_t>(state.range(0));
  const auto blockSize = static_cast<std::size_t>(state.range(1));
  const BlockSet set = MakeBlockSet(type, blockSize);
  Bytes output(blockSize);
  std::size_t index = 0;
  const std::uint64_t heapBlocks = System_TComp::CodecHeapBlockCount();
  for (auto _ : state) {
    std::uint32_t length = static_cast<std::uint32_t>(blockSize);
    const Bytes& block = set.blocks[index];
    if (!System_TComp::Decompress(output.data(), &length, block.data(), static_cast<std::uint32_t>(block.size())))
      state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(output.data());
    index = (index + 1) % set.blocks.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blockSize));
  state.counters["heap_blocks_per_op"] =
      static_cast<double>(System_TComp::CodecHeapBlockCount() - heapBlocks) / static_cast<double>(state.iterations());
  ReportRatio(state, set);
}

// The same zlib and LZMA payloads decoded by the libraries directly: the dispatcher's overhead.
void BM_DirectZlibDecompress(benchmark::State& state) {
  const auto blockSize = static_cast<std::size_t>(state.range(0));
  const BlockSet set = MakeBlockSet(System_TComp::CompressionZlib, blockSize);
  Bytes output(blockSize);
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  std::size_t index = 0;
  for (auto _ : state) {
    const Bytes& block = set.blocks[index];
    std::size_t length = 0;
    if (block.size() < blockSize && libdeflate_zlib_decompress(decompressor, block.data() + 1, block.size() - 1,
                                                               output.data(), blockSize, &length) != LIBDEFLATE_SUCCESS)
      state.SkipWithError("libdeflate failed");
    benchmark::DoNotOptimize(output.data());
    index = (index + 1) % set.blocks.size();
  }
  libdeflate_free_decompressor(decompressor);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blockSize));
}

void* HeapAllocate(void*, size_t size) { return std::malloc(size); }
void HeapFree(void*, void* address) { std::free(address); }

void BM_DirectLzmaDecompress(benchmark::State& state) {
  const auto blockSize = static_cast<std::size_t>(state.range(0));
  const BlockSet set = MakeBlockSet(System_TComp::CompressionLzma, blockSize);
  Bytes output(blockSize);
  ISzAlloc heap = {HeapAllocate, HeapFree};
  std::size_t index = 0;
  for (auto _ : state) {
    const Bytes& block = set.blocks[index];
    const std::size_t header = 1 + System_TComp::LzmaBlockHeaderSize;
    SizeT length = blockSize, consumed = block.size() - header;
    ELzmaStatus status;
    if (block.size() < blockSize &&
        LzmaDecode(output.data(), &length, block.data() + header, &consumed, block.data() + 2, LZMA_PROPS_SIZE,
                   LZMA_FINISH_ANY, &status, &heap) != SZ_OK)
      state.SkipWithError("LZMA failed");
    benchmark::DoNotOptimize(output.data());
    index = (index + 1) % set.blocks.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blockSize));
}

// --- The inflaters on the same sectors ---

// The zlib streams (type byte dropped) of the sectors of one size that compress, and their plain bytes.
struct SectorSet {
  std::vector<Bytes> streams;
  std::size_t plainBytes = 0;
};

const SectorSet& Sectors(std::size_t sectorSize) {
  static std::map<std::size_t, SectorSet> sets;
  auto found = sets.find(sectorSize);
  if (found != sets.end()) return found->second;
  static const Bytes payload = DataFrom("KESTRUNE_BENCH_SECTORS");
  SectorSet& set = sets[sectorSize];
  Bytes block(sectorSize);
  const System_TComp::CompressionRequest request = {System_TComp::CompressionZlib, 0};
  for (std::size_t offset = 0; offset + sectorSize <= payload.size(); offset += sectorSize) {
    std::uint32_t length = static_cast<std::uint32_t>(sectorSize);
    bool needsChecksum;
    System_TComp::Compress(block.data(), &length, &needsChecksum, payload.data() + offset, length, 1, &request);
    if (length == sectorSize) continue;  // stored: nothing to inflate
    set.streams.emplace_back(block.begin() + 1, block.begin() + length);
    set.plainBytes += sectorSize;
  }
  return set;
}

// One inflater: true when the stream filled the output exactly and its checksum held.
using SectorInflater = bool (*)(std::uint8_t* output, std::size_t size, const Bytes& stream);

voidpf ArenaAllocate(voidpf workspace, uInt items, uInt size) {
  return System_TComp::CodecWorkspaceAllocate(static_cast<System_TComp::CodecWorkspace*>(workspace), items, size);
}

void ArenaRelease(voidpf workspace, voidpf block) {
  System_TComp::CodecWorkspaceRelease(static_cast<System_TComp::CodecWorkspace*>(workspace), block);
}

// A zlib stream per sector, its state from the thread's codec workspace.
bool InflateWithZlibStream(std::uint8_t* output, std::size_t size, const Bytes& stream) {
  System_TComp::CodecWorkspace* workspace = System_TComp::GetThreadCodecWorkspace();
  System_TComp::ResetCodecWorkspace(workspace);
  z_stream zlib{};
  zlib.zalloc = ArenaAllocate;
  zlib.zfree = ArenaRelease;
  zlib.opaque = workspace;
  if (inflateInit(&zlib) != Z_OK) return false;
  zlib.next_in = stream.data();
  zlib.avail_in = static_cast<uInt>(stream.size());
  zlib.next_out = output;
  zlib.avail_out = static_cast<uInt>(size);
  const bool finished = inflate(&zlib, Z_FINISH) == Z_STREAM_END && zlib.total_out == size;
  inflateEnd(&zlib);
  return finished;
}

// The codec's own path: libdeflate through the thread's decompressor.
bool InflateWithLibdeflate(std::uint8_t* output, std::size_t size, const Bytes& stream) {
  std::uint32_t length = static_cast<std::uint32_t>(size);
  return System_TComp::ZlibDecompress(output, &length, stream.data(), static_cast<std::uint32_t>(stream.size())) &&
         length == size;
}

#ifdef KESTRUNE_BENCH_ISAL
// ISA-L with its zlib wrapper (Adler-32 checked), one state per thread reset for each sector.
bool InflateWithIsal(std::uint8_t* output, std::size_t size, const Bytes& stream) {
  static thread_local inflate_state isal = [] {
    inflate_state fresh;
    isal_inflate_init(&fresh);
    return fresh;
  }();
  isal_inflate_reset(&isal);
  isal.crc_flag = ISAL_ZLIB;
  isal.next_in = const_cast<std::uint8_t*>(stream.data());
  isal.avail_in = static_cast<std::uint32_t>(stream.size());
  isal.next_out = output;
  isal.avail_out = static_cast<std::uint32_t>(size);
  return isal_inflate(&isal) == ISAL_DECOMP_OK && isal.block_state == ISAL_BLOCK_FINISH && isal.total_out == size;
}
#endif

// MB/s of plain bytes on one core, every compressible sector of the payload in turn.
void BM_SectorInflate(benchmark::State& state, SectorInflater inflater) {
  const auto sectorSize = static_cast<std::size_t>(state.range(0));
  const SectorSet& set = Sectors(sectorSize);
  if (set.streams.empty()) {
    state.SkipWithError("no compressible sectors");
    return;
  }
  Bytes output(sectorSize);
  std::size_t index = 0;
  for (auto _ : state) {
    if (!inflater(output.data(), sectorSize, set.streams[index])) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(output.data());
    index = (index + 1) % set.streams.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sectorSize));
  state.counters["sectors"] = static_cast<double>(set.streams.size());
}

void SectorSizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("sector");
  for (int size : {4096, 65536}) benchmark->Arg(size);
}

// Decode-only codecs on streams from the test encoders (output bytes per second).
void BM_DecodeOnly(benchmark::State& state, System_TComp::DecompressStage stage, Bytes (*encode)(const Bytes&)) {
  const auto blockSize = static_cast<std::size_t>(state.range(0));
  const Bytes plain(Corpus().begin(), Corpus().begin() + static_cast<std::ptrdiff_t>(blockSize));
  const Bytes stream = encode(plain);
  Bytes output(blockSize * 2 + 16);
  for (auto _ : state) {
    std::uint32_t length = static_cast<std::uint32_t>(output.size());
    stage(output.data(), &length, stream.data(), static_cast<std::uint32_t>(stream.size()));
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blockSize));
}

Bytes HuffmanStream(const Bytes& plain) { return System_TComp::Testing::HuffmanEncode(2, plain); }
Bytes AdaptiveHuffmanStream(const Bytes& plain) { return System_TComp::Testing::HuffmanEncode(0, plain); }
Bytes ImplodeStream(const Bytes& plain) { return System_TComp::Testing::PkwareImplode(plain, true, 6); }
// ADPCM codes standing for half as many samples as the block has bytes.
Bytes AdpcmStream(const Bytes& plain) {
  Bytes codes = {0, 2, 0, 0};
  for (std::size_t index = 0; index + 4 < plain.size() / 2; ++index) codes.push_back(plain[index] & 0x7F);
  return codes;
}

void SingleBlockSizes(benchmark::internal::Benchmark* benchmark) {
  for (int size : {4096, 16384, 65536}) benchmark->Arg(size);
}

void TypesAndBlockSizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"type", "block"});
  for (int type : {0x02, 0x10, 0x12, 0x20, 0x22, 0x30})
    for (int size : {4096, 16384, 65536, 1 << 20}) benchmark->Args({type, size});
}

}  // namespace

BENCHMARK(BM_Compress)->Apply(TypesAndBlockSizes);
BENCHMARK(BM_Decompress)->Apply(TypesAndBlockSizes);
BENCHMARK(BM_DirectZlibDecompress)->ArgName("block")->Apply(SingleBlockSizes);
BENCHMARK(BM_DirectLzmaDecompress)->ArgName("block")->Apply(SingleBlockSizes);
BENCHMARK_CAPTURE(BM_SectorInflate, zlib_stream, InflateWithZlibStream)->Apply(SectorSizes);
BENCHMARK_CAPTURE(BM_SectorInflate, libdeflate, InflateWithLibdeflate)->Apply(SectorSizes);
#ifdef KESTRUNE_BENCH_ISAL
BENCHMARK_CAPTURE(BM_SectorInflate, isal, InflateWithIsal)->Apply(SectorSizes);
#endif
BENCHMARK_CAPTURE(BM_DecodeOnly, huffman_text, System_TComp::HuffmanDecompress, HuffmanStream)->Apply(SingleBlockSizes);
BENCHMARK_CAPTURE(BM_DecodeOnly, huffman_adaptive, System_TComp::HuffmanDecompress, AdaptiveHuffmanStream)
    ->Apply(SingleBlockSizes);
BENCHMARK_CAPTURE(BM_DecodeOnly, pkware_explode, System_TComp::PkwareExplode, ImplodeStream)->Apply(SingleBlockSizes);
BENCHMARK_CAPTURE(BM_DecodeOnly, adpcm_mono, System_TComp::AdpcmMonoDecompress, AdpcmStream)->Apply(SingleBlockSizes);

BENCHMARK_MAIN();
