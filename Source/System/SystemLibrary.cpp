// The core library's anchor unit: the modules add their own sources to it.
