// Test fixtures: Mach-O files laid out byte by byte (a header, segment commands with their section
// records, the section data), thin or wrapped in a universal file, in either byte order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/Product/BinaryInput/Test/BinaryTestBytes.h"

namespace Kestrune::Installer::Version::Testing {

struct MachOTestSection {
  std::string segment;  // the record's segment name
  std::string name;
  std::string data;
};

struct MachOTestSegment {
  std::string name;
  std::vector<MachOTestSection> sections;
  bool wide = false;  // LC_SEGMENT_64
};

class MachOWriter {
 public:
  explicit MachOWriter(bool big) : big_(big) {}
  std::vector<std::uint8_t>& Bytes() { return bytes_; }

  void Put(std::size_t at, std::uint64_t value, int width) {
    Installer::Testing::PutUnsigned(bytes_, at, value, width, big_);
  }
  void PutName(std::size_t at, const std::string& name) {
    if (bytes_.size() < at + 16) bytes_.resize(at + 16);
    for (std::size_t i = 0; i < 16 && i < name.size(); ++i) bytes_[at + i] = static_cast<std::uint8_t>(name[i]);
  }

 private:
  bool big_;
  std::vector<std::uint8_t> bytes_;
};

// Where the parts of a built thin file lie, for hostile variants.
struct MachOTestLayout {
  std::size_t firstCommand = 0;
  std::vector<std::size_t> sectionRecords;  // in the order given
};

// A thin file: a 32- or 64-bit header with `big` fields, one command per segment, then the data of
// every section.
inline std::vector<std::uint8_t> BuildThinMachO(const std::vector<MachOTestSegment>& segments, bool wideHeader,
                                                bool big, MachOTestLayout* layout = nullptr) {
  MachOWriter w(big);
  const std::size_t headerSize = wideHeader ? 32 : 28;
  w.Put(0, wideHeader ? 0xFEEDFACF : 0xFEEDFACE, 4);
  w.Put(4, wideHeader ? 0x01000007 : 7, 4);
  w.Put(12, 2, 4);  // executable
  w.Put(16, segments.size(), 4);
  w.Bytes().resize(headerSize, 0);
  MachOTestLayout where;
  where.firstCommand = headerSize;
  struct Record {
    std::size_t at;
    const MachOTestSection* section;
    bool wide;
  };
  std::vector<Record> records;
  for (const MachOTestSegment& segment : segments) {
    const std::size_t at = w.Bytes().size();
    const std::size_t bodySize = segment.wide ? 64 : 48;
    const std::size_t recordSize = segment.wide ? 80 : 68;
    const std::size_t size = 8 + bodySize + recordSize * segment.sections.size();
    w.Put(at, segment.wide ? 0x19 : 0x1, 4);
    w.Put(at + 4, size, 4);
    w.PutName(at + 8, segment.name);
    w.Put(at + 8 + (segment.wide ? 56 : 40), segment.sections.size(), 4);
    w.Bytes().resize(at + size, 0);
    for (std::size_t i = 0; i < segment.sections.size(); ++i) {
      const std::size_t record = at + 8 + bodySize + i * recordSize;
      w.PutName(record, segment.sections[i].name);
      w.PutName(record + 16, segment.sections[i].segment);
      records.push_back({record, &segment.sections[i], segment.wide});
      where.sectionRecords.push_back(record);
    }
  }
  w.Put(20, w.Bytes().size() - headerSize, 4);
  for (const Record& record : records) {
    const std::size_t data = w.Bytes().size();
    w.Bytes().insert(w.Bytes().end(), record.section->data.begin(), record.section->data.end());
    w.Put(record.at + (record.wide ? 40 : 36), record.section->data.size(), record.wide ? 8 : 4);
    w.Put(record.at + (record.wide ? 48 : 40), data, 4);
  }
  if (layout != nullptr) *layout = where;
  return w.Bytes();
}

struct MachOTestArchitecture {
  std::uint32_t cpuType;
  std::vector<std::uint8_t> image;
};

// A universal file (big-endian headers) holding the images at 4 KiB boundaries.
inline std::vector<std::uint8_t> BuildFatMachO(const std::vector<MachOTestArchitecture>& architectures) {
  MachOWriter w(true);
  w.Put(0, 0xCAFEBABE, 4);
  w.Put(4, architectures.size(), 4);
  std::size_t offset = 4096;
  for (std::size_t i = 0; i < architectures.size(); ++i) {
    const std::size_t record = 8 + 20 * i;
    w.Put(record, architectures[i].cpuType, 4);
    w.Put(record + 8, offset, 4);
    w.Put(record + 12, architectures[i].image.size(), 4);
    w.Put(record + 16, 12, 4);
    w.Bytes().resize(offset, 0);
    w.Bytes().insert(w.Bytes().end(), architectures[i].image.begin(), architectures[i].image.end());
    offset = (w.Bytes().size() + 4095) / 4096 * 4096;
  }
  return w.Bytes();
}

}  // namespace Kestrune::Installer::Version::Testing
