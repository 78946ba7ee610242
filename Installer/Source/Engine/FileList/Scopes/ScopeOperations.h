// The scope operations of the file list: they do no work of their own but set or clear the context in
// which the operations between them run (source and target folders, the pass, nonfatal blocks, the
// current disc, base path and archive, the start and end of one installation). The file list is run
// once per phase and every phase run ends with the context emptied (OperationContext::CloseAllArchives),
// so a scope re-applies itself in every phase its contents use.
//
//   <install>                         BeginInstall, OpenPass ... FinishInstall
//     <target location="user">        OpenTargetPath ... CloseTargetPath
//       <nonfatal> ... </nonfatal>    BeginNonfatal ... EndNonfatal (execute phase only)
//     </target>
//   </install>
//
// Operations are used by one thread at a time (the phase runner's).
#pragma once

#include <string>
#include <string_view>

#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"

namespace Kestrune::Installer {

// What every scope operation shares: the context, and ok for the slots it does not use.
class ScopeOperation : public FileOperation {
 public:
  InstallerStatus Validate() override { return InstallerStatus(); }
  InstallerStatus Execute() override { return InstallerStatus(); }

 protected:
  explicit ScopeOperation(OperationContext& context) : context_(context) {}
  OperationContext& context_;
};

// The source and target elements: the named location (attribute `location` or its synonym
// `destination`, used as written) becomes the current source or target folder in every phase.
//   root  (the empty text: later paths are used unchanged)   user  (the install folder)
//   uninstall   desktop   start_menu   start_menu_user   start_menu_user_root   my_documents_user
//   appdata_user   appdata_common
class OpenSourceOrTargetPath : public ScopeOperation {
 public:
  // An unknown attribute is "Unrecognized attribute \"%s\". (AttributeParser::Parse)".
  InstallerStatus ParseAttributes(const char* const* attributes);
  // An unknown word is "Unrecognized location \"%s\". (OpenSourceOrTargetPath::SetLocation)" and keeps
  // the location stored before.
  InstallerStatus SetLocation(std::string_view word);

  // Without a location: "Location not specified. {ContactTechSupport} (OpenSourceOrTargetPath::Validate)".
  InstallerStatus Validate() override;
  InstallerStatus ConflictCheck() override { return Apply(); }
  InstallerStatus Preflight() override { return Apply(); }
  InstallerStatus Preload() override { return Apply(); }
  InstallerStatus Execute() override { return Apply(); }
  InstallerStatus Postflight() override { return Apply(); }
  // Makes the folder the current source or target folder.
  virtual void SetPath(std::string folder) = 0;

  NamedLocation GetLocation() const { return location_; }

 protected:
  using ScopeOperation::ScopeOperation;

 private:
  // Resolves the stored location; a folder this system cannot tell is an error naming it.
  InstallerStatus Apply();

  NamedLocation location_ = NamedLocation::None;
};

class OpenSourcePath : public OpenSourceOrTargetPath {
 public:
  explicit OpenSourcePath(OperationContext& context) : OpenSourceOrTargetPath(context) {}
  void SetPath(std::string folder) override { context_.SetSourcePath(std::move(folder)); }
};

class OpenTargetPath : public OpenSourceOrTargetPath {
 public:
  explicit OpenTargetPath(OperationContext& context) : OpenSourceOrTargetPath(context) {}
  void SetPath(std::string folder) override { context_.SetTargetPath(std::move(folder)); }
};

// The ends of source and target: the folder is cleared in every phase.
class CloseSourceOrTargetPath : public ScopeOperation {
 public:
  InstallerStatus Validate() override { return Clear(); }
  InstallerStatus ConflictCheck() override { return Clear(); }
  InstallerStatus Preflight() override { return Clear(); }
  InstallerStatus Preload() override { return Clear(); }
  InstallerStatus Execute() override { return Clear(); }
  InstallerStatus Postflight() override { return Clear(); }
  virtual void ClearPath() = 0;

 protected:
  using ScopeOperation::ScopeOperation;

 private:
  InstallerStatus Clear() {
    ClearPath();
    return InstallerStatus();
  }
};

class CloseSourcePath : public CloseSourceOrTargetPath {
 public:
  explicit CloseSourcePath(OperationContext& context) : CloseSourceOrTargetPath(context) {}
  void ClearPath() override { context_.SetSourcePath(std::string()); }
};

class CloseTargetPath : public CloseSourceOrTargetPath {
 public:
  explicit CloseTargetPath(OperationContext& context) : CloseSourceOrTargetPath(context) {}
  void ClearPath() override { context_.SetTargetPath(std::string()); }
};

// The pass element: the n-th one sets the pass to n in every phase, so the operations after it register
// and look up their paths under pass n.
class OpenPass : public ScopeOperation {
 public:
  explicit OpenPass(OperationContext& context) : ScopeOperation(context) {}
  // Takes none: "Unrecognized attribute. {ContactTechSupport} (OpenPass::Create)".
  InstallerStatus ParseAttributes(const char* const* attributes) {
    return RefuseAttributes(attributes, "OpenPass::Create");
  }
  InstallerStatus Validate() override { return Advance(); }
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override { return Advance(); }
  InstallerStatus ConflictCheck() override { return Advance(); }
  InstallerStatus Preflight() override { return Advance(); }
  InstallerStatus Preload() override { return Advance(); }
  InstallerStatus Execute() override { return Advance(); }
  InstallerStatus Postflight() override { return Advance(); }

 private:
  InstallerStatus Advance() {
    context_.AdvancePass();
    return InstallerStatus();
  }
};

// The start of an install (multipass_install, install): its preflight writes the opening line of the
// installation log, "{Installing%sTo%sOn%s}" with the product name and kind, the install folder and the
// local time.
class BeginInstall : public ScopeOperation {
 public:
  explicit BeginInstall(OperationContext& context) : ScopeOperation(context) {}
  InstallerStatus ParseAttributes(const char* const* attributes) {
    return RefuseAttributes(attributes, "BeginInstall::Create");
  }
  InstallerStatus Preflight() override;
};

// The end of an install: the installation log belongs to the install (it is registered as an optional
// file of pass 1, so the uninstall description lists it); the postflight reports "{InstallSuccessful}"
// as a log line.
class FinishInstall : public ScopeOperation {
 public:
  explicit FinishInstall(OperationContext& context) : ScopeOperation(context) {}
  InstallerStatus ConflictCheck() override;
  InstallerStatus Postflight() override;
};

// The nonfatal element: inside it, errors of the execute phase are logged and the phase goes on.
class BeginNonfatal : public ScopeOperation {
 public:
  explicit BeginNonfatal(OperationContext& context) : ScopeOperation(context) {}
  InstallerStatus ParseAttributes(const char* const* attributes) {
    return RefuseAttributes(attributes, "BeginNonfatal::Create");
  }
  InstallerStatus Execute() override {
    context_.BeginNonfatal();
    return InstallerStatus();
  }
};

class EndNonfatal : public ScopeOperation {
 public:
  explicit EndNonfatal(OperationContext& context) : ScopeOperation(context) {}
  InstallerStatus Execute() override {
    context_.EndNonfatal();
    return InstallerStatus();
  }
};

// The end of a disc element: the disc and the source folder it set are forgotten.
class CloseCD : public ScopeOperation {
 public:
  explicit CloseCD(OperationContext& context) : ScopeOperation(context) {}
  InstallerStatus Preload() override { return Close(); }
  InstallerStatus Execute() override { return Close(); }

 private:
  InstallerStatus Close() {
    context_.SetSourcePath(std::string());
    context_.ClearCurrentDisc();
    return InstallerStatus();
  }
};

// The end of a base element.
class CloseBasePath : public ScopeOperation {
 public:
  explicit CloseBasePath(OperationContext& context) : ScopeOperation(context) {}
  InstallerStatus Preload() override { return Close(); }
  InstallerStatus Execute() override { return Close(); }

 private:
  InstallerStatus Close() {
    context_.ClearBasePath();
    return InstallerStatus();
  }
};

// The end of an archive element: closes the archive its start pushed (the newest of the channels).
// With none open the execute phase fails with "Archive stack is unbalanced.".
class CloseArchive : public ScopeOperation {
 public:
  explicit CloseArchive(OperationContext& context) : ScopeOperation(context) {}
  InstallerStatus Preload() override {
    return context_.HasChannelArchive() ? context_.PopArchive() : InstallerStatus();
  }
  InstallerStatus Execute() override { return context_.PopArchive(); }
};

}  // namespace Kestrune::Installer
