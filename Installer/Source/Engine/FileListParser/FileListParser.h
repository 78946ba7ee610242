// The file-list parser: reads the installer file list (an XML document whose elements are the
// installation's steps) and appends, in document order, the operations its elements make to a
// FileOperationList. Most elements make one operation at their start and, for scopes, a closing one at
// their end; a few are expanded by the parser itself (install, and the old copy, extract and move), set a
// symbol (replace) or load an archive while the list is read (reuse_archive). if/then/else and dataset
// elements switch regions off; nothing is made inside them.
//
//   <install>
//     <target location="user"> <create_folder path="Saves"/> </target>
//     <if true_condition="IsAdmin"> <then>...</then> <else> <warn message="..."/> </else> </if>
//   </install>
//
// Every error goes into the load's status; the document is read to its end, so one load reports the
// worst problem, and the operations made before and after a faulty element stay in the list. An element
// this installer does not know, or whose operation it cannot make yet, is an error naming it and its
// line, never skipped.
//
// A parser is used by one thread for one load at a time.
#pragma once

#include <memory>
#include <type_traits>
#include <span>
#include <string_view>
#include <vector>

#include "Installer/Source/Foundation/Conditions/ConditionalBlocks.h"
#include "Installer/Source/Engine/FileList/Operations/FileOperationList.h"
#include "Installer/Source/Foundation/XML/StringLookupTable.h"
#include "Installer/Source/Foundation/XML/XMLParser.h"

namespace Kestrune::Installer {

// Makes the operation of an element's start or end from its attributes (an empty list for an end). The
// status says whether the attributes were acceptable; an operation that comes back is kept whatever it
// says.
using OperationFactory = InstallerStatus (*)(OperationContext& context, const char* const* attributes,
                                             std::unique_ptr<FileOperation>* operation);

// The factory of an operation class built from the context. Its ParseAttributes reads the attributes;
// a class without one takes none (the operations of end tags, whose list is always empty).
template <typename Operation>
InstallerStatus CreateOperation(OperationContext& context, const char* const* attributes,
                                std::unique_ptr<FileOperation>* operation) {
  std::unique_ptr<Operation> created;
  if constexpr (std::is_constructible_v<Operation, OperationContext&>) {
    created = std::make_unique<Operation>(context);
  } else {
    created = std::make_unique<Operation>();
  }
  InstallerStatus status;
  if constexpr (requires { created->ParseAttributes(attributes); }) {
    status = created->ParseAttributes(attributes);
  } else {
    status = RefuseAttributes(attributes, "FileListParser::CreateOp");
  }
  *operation = std::move(created);
  return status;
}

// Stands in the table for an element whose operation this installer cannot make yet; the parser
// refuses such an element with its name and line.
InstallerStatus NotBuiltYet(OperationContext& context, const char* const* attributes,
                            std::unique_ptr<FileOperation>* operation);

// What an element makes at its start and at its end; null makes nothing.
struct ElementOperations {
  const char* element;
  OperationFactory start;
  OperationFactory end;
};

// The installer's table: every element that makes operations. An operation built later is wired in by
// putting its factory (CreateOperation<Class>, or a function of its own) in place of NotBuiltYet.
std::span<const ElementOperations> FileListOperations();

class FileListParser : public XMLParser {
 public:
  // Appends to `list`; operations are made over `context`. Tests may give their own table.
  FileListParser(FileOperationList& list, OperationContext& context,
                 std::span<const ElementOperations> operations = FileListOperations());

 protected:
  InstallerStatus BeginParse() override { return InstallerStatus(); }
  InstallerStatus StartElement(const char* name, const char* const* attributes) override;
  InstallerStatus CharacterData(const char*, int) override { return InstallerStatus(); }
  InstallerStatus EndElement(const char* name) override;
  InstallerStatus EndParse() override { return InstallerStatus(); }

 private:
  // Runs the table's start or end of `element` as if it stood in the document.
  InstallerStatus RunStart(std::string_view element, const char* const* attributes);
  InstallerStatus RunEnd(std::string_view element);
  InstallerStatus RunStart(std::string_view element, const std::vector<const char*>& attributes);
  // Makes the operation and appends it, unless the region is off.
  InstallerStatus CreateOp(OperationFactory factory, const char* element, const char* const* attributes);

  InstallerStatus StartInstall(const char* const* attributes);
  InstallerStatus EndInstall();
  InstallerStatus CreateSymbol(const char* const* attributes);
  // The warning of an old element: `format` with the current line.
  InstallerStatus Deprecated(const char* format) const;
  InstallerStatus SynthesizeCopyOp(const char* const* attributes);
  InstallerStatus SynthesizeMoveOp(const char* const* attributes);
  InstallerStatus ReuseArchive(const char* const* attributes);

  FileOperationList& list_;
  OperationContext& context_;
  std::span<const ElementOperations> operations_;
  StringLookupTable operationIndex_;  // element name -> index into operations_
  ConditionalBlocks blocks_;
};

// Loads a file list from an archive (`name` inside it) or from disk into `list`. The Symbols table is
// first brought back to its defaults, dropping every symbol an earlier file list or the run set.
// Returns the parser's final status; the list keeps every operation made before an error.
InstallerStatus LoadFileListFromArchive(HTARCHIVE archive, const char* name, FileOperationList& list,
                                        OperationContext& context);
InstallerStatus LoadFileListFromDisk(const char* path, FileOperationList& list, OperationContext& context);

}  // namespace Kestrune::Installer
