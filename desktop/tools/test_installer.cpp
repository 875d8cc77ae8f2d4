// Stands in for the real installer in the updater's tests: it writes what it
// was started with (arguments, working folder, session, open descriptors)
// into the destination folder named by its "/D=" argument, and ends.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string destination;
  std::string record;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("/D=", 0) == 0) destination = arg.substr(3);
    record += "arg:" + arg + "\n";
  }
  if (destination.empty()) return 2;
  char cwd[4096];
  record += std::string("cwd:") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  record += std::string("own_session:") + (::getsid(0) == ::getpid() ? "1" : "0") + "\n";
  record += "fds:";
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      record += std::string(e->d_name) + ",";
    }
    ::closedir(dir);
  }
  record += "\n";
  const std::string partial = destination + "/installer-record.partial";
  FILE* f = std::fopen(partial.c_str(), "w");
  if (!f) return 3;
  std::fputs(record.c_str(), f);
  std::fclose(f);
  return std::rename(partial.c_str(), (destination + "/installer-record.txt").c_str()) == 0 ? 0 : 4;
}
