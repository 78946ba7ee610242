// The streaming storage's interface stands in its own package now, Source/Packages/storage. This header
// stays only for Installer/Source/Flow/Startup/Startup.cpp, which is being split at the same time: once
// that split has landed, its include names Source/Packages/storage/StreamingStorage.h and this file goes.
#pragma once

#include "Source/Packages/storage/StreamingStorage.h"
