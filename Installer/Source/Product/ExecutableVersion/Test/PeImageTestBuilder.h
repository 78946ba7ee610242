// Test fixtures: minimal Windows (PE) images laid out byte by byte, holding a resource section with the
// resources given, and version resource blocks (VS_VERSIONINFO with its fixed file information).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Product/BinaryInput/Test/BinaryTestBytes.h"
#include "Installer/Source/Product/ExecutableVersion/PeResources.h"

namespace Kestrune::Installer::Version::Testing {

// One leaf of the resource tree, reached by type, then name, then language. BuildPeImage keys
// resources by these three, so of two resources that share all three only the later one ends up in
// the image.
struct PeTestResource {
  PeResourceId type;
  PeResourceId name;
  std::uint16_t language = 0;
  std::vector<std::uint8_t> data;
};

// Offsets of the built image that hostile variants of it change.
struct PeTestLayout {
  std::size_t newHeaderOffset = 0x3C;  // e_lfanew
  std::size_t coffHeader = 0;          // after "PE\0\0"
  std::size_t optionalHeader = 0;
  // At 200 in a 32-bit image and 216 in a 64-bit one: the third 8-byte entry of the data directory
  // table.
  std::size_t resourceDirectoryEntry = 0;  // RVA and size of the resource directory
  std::size_t sectionHeader = 0;
  std::size_t resourceSection = 0;  // file offset of the resource data
  // Equals resourceSection when the image was built without resources, so it names a real data
  // entry only when there is at least one.
  std::size_t firstDataEntry = 0;   // file offset of the first resource data entry
};

using Installer::Testing::AlignTo;

inline void PutLittle(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int width) {
  Installer::Testing::PutUnsigned(bytes, at, value, width);
}

inline void AppendLittle(std::vector<std::uint8_t>& bytes, std::uint64_t value, int width) {
  Installer::Testing::AppendUnsigned(bytes, value, width);
}

inline void AppendUtf16(std::vector<std::uint8_t>& bytes, const std::string& text) {
  // The cast to an unsigned byte keeps characters above 0x7F from being sign-extended into the
  // upper byte. Each char becomes one UTF-16 unit, so the text must be ASCII or Latin-1, not UTF-8
  // sequences.
  for (char c : text) AppendLittle(bytes, static_cast<std::uint8_t>(c), 2);
}

// A VS_VERSIONINFO block whose file version is the number given.
inline std::vector<std::uint8_t> BuildVersionInfoBlock(const VersionNumber& version) {
  std::vector<std::uint8_t> block;
  AppendLittle(block, 0, 2);   // length, patched below
  // 13 values of 4 bytes each, the array written below.
  AppendLittle(block, 52, 2);  // value length
  AppendLittle(block, 0, 2);   // binary
  // The explicit length of 16 takes in the terminating NUL after the 15 characters, which is part
  // of the key. The block then stands at 6 + 32 = 38 bytes and is padded to 40 before the fixed
  // information.
  AppendUtf16(block, std::string("VS_VERSION_INFO", 16));
  AlignTo(block, 4);
  const auto word = [&](int high, int low) {
    // Two 16-bit parts per word: 3.3.5.12340 gives 0x00030003 and 0x00053034. Parts above 65535 do
    // not fit and lose their upper bits.
    return std::uint32_t(version.Part(high)) << 16 | std::uint16_t(version.Part(low));
  };
  const std::uint32_t fixed[13] = {0xFEEF04BD, 0x00010000, word(0, 1), word(2, 3), word(0, 1), word(2, 3), 0x3F,
                                   0,          0x40004,    1,          0,          0,          0};
  for (std::uint32_t value : fixed) AppendLittle(block, value, 4);
  // The length covers the whole block: 40 + 52 = 92 bytes.
  PutLittle(block, 0, block.size(), 2);
  return block;
}

// A 32-bit (or, with wide, 64-bit) image with one section ".rsrc" that holds the resources.
inline std::vector<std::uint8_t> BuildPeImage(const std::vector<PeTestResource>& resources, bool wide = false,
                                              PeTestLayout* layout = nullptr) {
  // The section's address in memory, deliberately different from its file offset (352 in a 32-bit
  // image), so a reader has to translate addresses through the section header.
  constexpr std::uint32_t SectionRva = 0x1000;
  PeTestLayout where;
  std::vector<std::uint8_t> image(64, 0);
  image[0] = 'M';
  image[1] = 'Z';
  PutLittle(image, where.newHeaderOffset, 64, 4);
  AppendLittle(image, 0x4550, 4);  // "PE\0\0"
  where.coffHeader = image.size();
  const std::uint16_t optionalSize = wide ? 240 : 224;
  AppendLittle(image, wide ? 0x8664 : 0x14C, 2);
  AppendLittle(image, 1, 2);  // one section
  AppendLittle(image, 0, 4);  // time stamp
  AppendLittle(image, 0, 4);  // symbol table
  AppendLittle(image, 0, 4);  // symbol count
  AppendLittle(image, optionalSize, 2);
  AppendLittle(image, 0x0102, 2);
  where.optionalHeader = image.size();
  image.resize(image.size() + optionalSize, 0);
  PutLittle(image, where.optionalHeader, wide ? 0x20B : 0x10B, 2);
  // The directory count lies 16 bytes further on in the 64-bit optional header, whose address and
  // size fields are wider. The resource entry follows the count and two 8-byte entries.
  const std::size_t countAt = where.optionalHeader + (wide ? 108 : 92);
  PutLittle(image, countAt, 16, 4);
  where.resourceDirectoryEntry = countAt + 4 + 2 * 8;
  where.sectionHeader = image.size();
  image.resize(image.size() + 40, 0);
  std::copy_n(".rsrc", 5, image.begin() + static_cast<std::ptrdiff_t>(where.sectionHeader));
  AlignTo(image, 16);
  where.resourceSection = image.size();

  // Type, name, language: named entries before numbered ones, as Windows sorts them.
  using Key = std::pair<int, std::string>;  // 0 named, 1 numbered; then the name or the number's text
  const auto keyOf = [](const PeResourceId& id) {
    // Adding 100000 gives every 16-bit number six digits, so text order equals number order: 2 and
    // 16 become "100002" and "100016", while plain "16" would sort before "2". entryName subtracts
    // it again.
    return id.name.empty() ? Key{1, std::to_string(100000 + id.number)} : Key{0, id.name};
  };
  // The leaves point into the caller's resources, which are not copied until their data is
  // appended below.
  std::map<Key, std::map<Key, std::map<std::uint16_t, const PeTestResource*>>> tree;
  for (const PeTestResource& resource : resources)
    tree[keyOf(resource.type)][keyOf(resource.name)][resource.language] = &resource;

  std::vector<std::uint8_t> rs;
  // Offsets of entries whose targets have no place yet. They are offsets, not pointers, because rs
  // reallocates as it grows.
  std::vector<std::pair<std::size_t, std::string>> namePatches;
  std::vector<std::pair<std::size_t, const PeTestResource*>> dataPatches;
  // Appends a 16-byte directory header with its two counts and room for its 8-byte entries, and
  // returns the offset of the first entry.
  const auto directory = [&](std::size_t named, std::size_t numbered) {
    const std::size_t at = rs.size();
    rs.resize(at + 16, 0);
    PutLittle(rs, at + 12, named, 2);
    PutLittle(rs, at + 14, numbered, 2);
    rs.resize(rs.size() + 8 * (named + numbered), 0);
    return at + 16;
  };
  const auto entryName = [&](std::size_t entry, const Key& key) {
    if (key.first == 0)
      namePatches.emplace_back(entry, key.second);
    else
      PutLittle(rs, entry, std::stoul(key.second) - 100000, 4);
  };
  const auto countKinds = [](const auto& map) {
    std::size_t named = 0;
    for (const auto& [key, value] : map) named += key.first == 0;
    return std::pair{named, map.size() - named};
  };
  auto [typesNamed, typesNumbered] = countKinds(tree);
  std::size_t typeEntry = directory(typesNamed, typesNumbered);
  for (const auto& [typeKey, names] : tree) {
    entryName(typeEntry, typeKey);
    // The high bit marks a subdirectory. The current size is where the next directory call puts
    // it, so this must run before that call. For a single numbered resource the directories start
    // at 0, 24 and 48, and this entry holds 0x80000018.
    PutLittle(rs, typeEntry + 4, 0x80000000u | (rs.size()), 4);
    auto [namesNamed, namesNumbered] = countKinds(names);
    std::size_t nameEntry = directory(namesNamed, namesNumbered);
    for (const auto& [nameKey, languages] : names) {
      entryName(nameEntry, nameKey);
      PutLittle(rs, nameEntry + 4, 0x80000000u | (rs.size()), 4);
      std::size_t languageEntry = directory(0, languages.size());
      for (const auto& [language, resource] : languages) {
        PutLittle(rs, languageEntry, language, 4);
        dataPatches.emplace_back(languageEntry + 4, resource);
        languageEntry += 8;
      }
      nameEntry += 8;
    }
    typeEntry += 8;
  }
  for (const auto& [entry, name] : namePatches) {
    // Here the high bit marks a name string instead of a number. The string is a 16-bit character
    // count followed by the characters, without a NUL.
    PutLittle(rs, entry, 0x80000000u | rs.size(), 4);
    AppendLittle(rs, name.size(), 2);
    AppendUtf16(rs, name);
  }
  AlignTo(rs, 4);
  std::vector<std::size_t> dataEntries;
  for (const auto& [entry, resource] : dataPatches) {
    // Without the high bit the offset leads to a data entry, which ends the descent through the
    // tree.
    PutLittle(rs, entry, rs.size(), 4);
    dataEntries.push_back(rs.size());
    rs.resize(rs.size() + 16, 0);
  }
  for (std::size_t i = 0; i < dataPatches.size(); ++i) {
    AlignTo(rs, 4);
    // Unlike the offsets in the directories, which count from the start of the section, a data
    // entry holds an image address. With a single numbered resource the entry is at 72 and its
    // data at 88, so this is 0x1058.
    PutLittle(rs, dataEntries[i], SectionRva + rs.size(), 4);
    PutLittle(rs, dataEntries[i] + 4, dataPatches[i].second->data.size(), 4);
    rs.insert(rs.end(), dataPatches[i].second->data.begin(), dataPatches[i].second->data.end());
  }
  where.firstDataEntry = where.resourceSection + (dataEntries.empty() ? 0 : dataEntries.front());

  // Without resources the address is 0, although the section still holds the empty 16-byte root
  // directory and the size says so.
  PutLittle(image, where.resourceDirectoryEntry, resources.empty() ? 0 : SectionRva, 4);
  PutLittle(image, where.resourceDirectoryEntry + 4, rs.size(), 4);
  PutLittle(image, where.sectionHeader + 8, rs.size(), 4);  // virtual size
  PutLittle(image, where.sectionHeader + 12, SectionRva, 4);
  PutLittle(image, where.sectionHeader + 16, rs.size(), 4);  // stored size
  PutLittle(image, where.sectionHeader + 20, where.resourceSection, 4);
  // The section lands at where.resourceSection because image has not grown since that offset was
  // taken.
  image.insert(image.end(), rs.begin(), rs.end());
  if (layout != nullptr) *layout = where;
  return image;
}

}  // namespace Kestrune::Installer::Version::Testing
