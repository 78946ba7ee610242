/*
 * Builds piece files by running a small Python script through a shell command.
 */
#include "Source/Packages/streaming/Transport/Test/PieceFiles.h"

#include "Tests/Support/ChildPrograms.h"

namespace Kestrune::Streaming::Transport::Testing {

bool WritePieceFiles(const std::string& source, int record, int piece, const std::string& target) {
  // The script is passed between double quotes, so it uses only single quotes itself.
  const std::string script =
      "import hashlib,sys\n"
      "data=open(sys.argv[1],'rb').read(); m=int(sys.argv[2]); p=int(sys.argv[3])\n"
      "for k in range((len(data)+p-1)//p):\n"
      "  part=data[k*p:(k+1)*p]\n"
      "  with open(sys.argv[4]+'.'+str(k),'wb') as f:\n"
      "    for r in range(0,len(part),m):\n"
      "      f.write(part[r:r+m]+hashlib.md5(part[r:r+m]).hexdigest().encode())\n";
  // Starts as a failure, so only a reported exit code of 0 counts as success.
  int exitCode = -1;
  Kestrune::Testing::RunCommand("python3 -c \"" + script + "\" '" + source + "' " + std::to_string(record) + " " +
                                    std::to_string(piece) + " '" + target + "'",
                                &exitCode);
  return exitCode == 0;
}

}  // namespace Kestrune::Streaming::Transport::Testing
