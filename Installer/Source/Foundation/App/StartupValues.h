// The values the start-up sequence fixes: where the installer runs from, where its archives are
// looked for and whether an automatic install follows. Texts are UTF-8 and empty (flags false) until
// start-up sets them.
// REQUIRES: the setters run on the UI thread during start-up, before other threads exist (the kick-off
// of an automatic install also calls SetStartupInstallPath then); afterwards every thread reads
// without a lock.
#pragma once

#include <string_view>

namespace Kestrune::Installer {

// Folder of the running executable, with a trailing separator.
const char* GetBootstrapFolder();
// Full path of the installer executable in use.
const char* GetBootstrapExe();
// Folder where installer archives are looked for: backslashes only, always ends with a backslash.
const char* GetBootstrapPath();
// The folder an automatic install goes to; empty when none.
const char* GetStartupInstallPath();
// True when the product data defines AutostartInstall.
bool IsAutostartInstall();
// True when start-up found the streaming manifest "Installer.mfil" beside the installer data: the run
// installs from the servers it names and ends with its install.
bool IsStreamingInstall();
// True when start-up's call that updates the Windows Defender protection succeeded; shutdown reads it.
bool WasDefenderProtectionUpdated();
// "Kestrune Installer Bootstrap - ", the name prefix of the folders a bootstrapping copy runs from.
const char* GetBootstrapMarker();

// The folder gets a trailing separator ('\' unless it uses '/' only) when it has none.
void SetBootstrapFolder(std::string_view folder);
void SetBootstrapExe(std::string_view path);
// Stored with '/' turned into '\' and a trailing '\' added when missing.
void SetBootstrapPath(std::string_view folder);
// A null path counts as empty.
void SetStartupInstallPath(const char* path);
void SetAutostartInstall(bool autostart);
void SetStreamingInstall(bool streaming);
void SetDefenderProtectionUpdated(bool updated);

}  // namespace Kestrune::Installer
