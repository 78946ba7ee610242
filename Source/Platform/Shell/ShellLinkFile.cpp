#include "Source/Platform/Shell/internal/ShellLinkFile.h"

#include <string>

#include "Source/System/String/Encoding.h"
#include "Source/System/String/String.h"

namespace Kestrune::Platform {

namespace {

constexpr std::uint32_t HeaderSize = 0x4C;
constexpr std::uint8_t LinkClassId[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// Link flags.
constexpr std::uint32_t HasLinkInfo = 0x02;
constexpr std::uint32_t HasName = 0x04;
constexpr std::uint32_t HasWorkingDir = 0x10;
constexpr std::uint32_t IsUnicode = 0x80;
constexpr std::uint32_t FileAttributeArchive = 0x20;
constexpr std::uint32_t ShowNormal = 1;
// Link info: the header with the offsets of the Unicode local base path and suffix.
constexpr std::uint32_t LinkInfoHeaderSize = 0x24;
constexpr std::uint32_t VolumeIdAndLocalBasePath = 0x01;
constexpr std::uint32_t DriveFixed = 3;
constexpr std::uint32_t VolumeIdHeaderSize = 0x10;

class Bytes {
 public:
  void U16(std::uint32_t value) {
    for (int shift = 0; shift < 16; shift += 8) bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  void U32(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  void Zeros(std::size_t count) { bytes_.insert(bytes_.end(), count, 0); }
  void Raw(const std::uint8_t* data, std::size_t count) { bytes_.insert(bytes_.end(), data, data + count); }
  // The text in the system code page, terminated: characters outside ASCII become '?'.
  void AnsiTerminated(const std::u16string& text) {
    for (char16_t c : text) bytes_.push_back(c < 0x80 ? static_cast<std::uint8_t>(c) : '?');
    bytes_.push_back(0);
  }
  void WideTerminated(const std::u16string& text) {
    for (char16_t c : text) U16(c);
    U16(0);
  }
  // A string-data entry: the count of UTF-16 units, then the units, no terminator.
  void Counted(const std::u16string& text) {
    U16(static_cast<std::uint32_t>(text.size()));
    for (char16_t c : text) U16(c);
  }
  std::size_t Size() const { return bytes_.size(); }
  std::vector<std::uint8_t>& Data() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// UTF-16 of UTF-8 text, longest strings cut at 65535 units (the count field's range).
std::u16string Wide(const std::string& text) {
  const String::WideBuffer buffer(text.c_str());
  std::u16string wide(buffer.Text() != nullptr ? buffer.Text() : u"");
  if (wide.size() > 0xFFFF) wide.resize(0xFFFF);
  return wide;
}

std::string EntryText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) {
      out.push_back(' ');
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// One argument of an Exec line: quoted, with the characters the quoting rules reserve escaped, then
// escaped again as any string value is; '%' is doubled since it starts a field code.
std::string ExecArgument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return EntryText(quoted);
}

}  // namespace

std::vector<std::uint8_t> BuildShellLinkFile(const Shell::ShellLink& link) {
  const std::u16string target = Wide(link.target);
  const std::u16string description = Wide(link.description);
  const std::u16string workingFolder = Wide(link.workingFolder);

  Bytes file;
  file.U32(HeaderSize);
  file.Raw(LinkClassId, sizeof LinkClassId);
  std::uint32_t flags = HasLinkInfo | IsUnicode;
  if (!description.empty()) flags |= HasName;
  if (!workingFolder.empty()) flags |= HasWorkingDir;
  file.U32(flags);
  file.U32(FileAttributeArchive);
  file.Zeros(3 * 8);  // creation, access and write times: unknown
  file.U32(0);        // target size: unknown
  file.U32(0);        // icon index
  file.U32(ShowNormal);
  file.U16(0);  // no hot key
  file.Zeros(2 + 4 + 4);

  // Link info: header, volume id (fixed drive, empty label), the local base path in the code page,
  // the empty common suffix, then both again in UTF-16.
  Bytes volume;
  volume.U32(VolumeIdHeaderSize + 1);
  volume.U32(DriveFixed);
  volume.U32(0);  // serial number
  volume.U32(VolumeIdHeaderSize);
  volume.AnsiTerminated(u"");
  Bytes paths;
  const std::uint32_t volumeOffset = LinkInfoHeaderSize;
  const std::uint32_t basePathOffset = volumeOffset + static_cast<std::uint32_t>(volume.Size());
  paths.AnsiTerminated(target);
  const std::uint32_t suffixOffset = basePathOffset + static_cast<std::uint32_t>(paths.Size());
  paths.AnsiTerminated(u"");
  const std::uint32_t basePathUnicodeOffset = basePathOffset + static_cast<std::uint32_t>(paths.Size());
  paths.WideTerminated(target);
  const std::uint32_t suffixUnicodeOffset = basePathOffset + static_cast<std::uint32_t>(paths.Size());
  paths.WideTerminated(u"");
  const std::uint32_t linkInfoSize = basePathOffset + static_cast<std::uint32_t>(paths.Size());
  file.U32(linkInfoSize);
  file.U32(LinkInfoHeaderSize);
  file.U32(VolumeIdAndLocalBasePath);
  file.U32(volumeOffset);
  file.U32(basePathOffset);
  file.U32(0);  // no network location
  file.U32(suffixOffset);
  file.U32(basePathUnicodeOffset);
  file.U32(suffixUnicodeOffset);
  file.Raw(volume.Data().data(), volume.Size());
  file.Raw(paths.Data().data(), paths.Size());

  if (!description.empty()) file.Counted(description);
  if (!workingFolder.empty()) file.Counted(workingFolder);
  file.U32(0);  // terminal block: no extra data
  return std::move(file.Data());
}

std::string BuildDesktopEntry(const std::string& name, const std::string& description, const std::string& hostTarget,
                              const std::string& hostWorkingFolder, const std::string& opener,
                              const std::string& hostIcon) {
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + EntryText(name) + "\n";
  // A comment that repeats the name tells nothing (desktop-file-validate warns of it).
  if (!description.empty() && String::CompareNoCase(description.c_str(), name.c_str()) != 0) {
    entry += "Comment=" + EntryText(description) + "\n";
  }
  entry += "Exec=" + (opener.empty() ? "" : EntryText(opener) + " ") + ExecArgument(hostTarget) + "\n";
  if (!hostWorkingFolder.empty()) entry += "Path=" + EntryText(hostWorkingFolder) + "\n";
  if (!hostIcon.empty()) entry += "Icon=" + EntryText(hostIcon) + "\n";
  // Menus file an entry by its categories: what an installer links to belongs to a game.
  entry += "Categories=Game;\nTerminal=false\n";
  return entry;
}

}  // namespace Kestrune::Platform
