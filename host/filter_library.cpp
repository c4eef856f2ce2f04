// Loading the filter library: dlopen, every exported name through dlsym, and
// the routine table of VwGetRtns checked against the names.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "vspng_host.h"

// The installation's directories, as configured (host/CMakeLists.txt).
#if !defined(VSPNG_INSTALL_LIBDIR) || !defined(VSPNG_INSTALL_LIBDIR_FROM_BINDIR)
#error "VSPNG_INSTALL_LIBDIR and VSPNG_INSTALL_LIBDIR_FROM_BINDIR name the installation's library directory"
#endif

namespace vspng::host {

namespace {

constexpr char kLibraryName[] = "libvs_png.so";
// The soname of the installed filter: what the dynamic loader finds along a
// program's run path (the installed package adds one to the programs that
// link the host layer), LD_LIBRARY_PATH and its cache.
constexpr char kSoname[] = "libvs_png.so.0";
constexpr uint32_t kInterfaceVersion = 29;
// The installation's library directory as seen from its program directory,
// as configured (CMAKE_INSTALL_LIBDIR from CMAKE_INSTALL_BINDIR: "../lib",
// "../lib/x86_64-linux-gnu", ...): an installed program finds the filter of
// its own tree this way, wherever the tree was staged or moved.
constexpr char kLibdirFromBindir[] = VSPNG_INSTALL_LIBDIR_FROM_BINDIR;

// Looks `name` up in `handle`; on failure sets `error` and returns null.
void* Resolve(void* handle, const std::string& path, const char* name, std::string* error) {
  void* address = dlsym(handle, name);
  if (address == nullptr && error != nullptr) *error = path + " does not export " + name;
  return address;
}

template <typename Fn>
bool ResolveRoutine(void* handle, const std::string& path, const char* name, Fn* out, std::string* error) {
  void* address = Resolve(handle, path, name, error);
  if (address == nullptr) return false;
  *out = reinterpret_cast<Fn>(address);
  return true;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string DirectoryOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

// The directory of the running executable, or "" when it cannot be found.
std::string ExecutableDirectory() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  return DirectoryOf(std::string(buffer, static_cast<size_t>(n)));
}

// The directory of the object that holds the host layer: its own library
// when it is a shared one, else the program it is linked into.
std::string HostLayerDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&FilterLibrary::DefaultPath), &info) == 0 || info.dli_fname == nullptr)
    return std::string();
  char real[PATH_MAX];
  if (realpath(info.dli_fname, real) == nullptr) return std::string();
  return DirectoryOf(real);
}

// The filter by its soname in the library search path of the program
// (its run path first), or "". dlopen does that search itself, but it takes
// the run path of the object that calls it: where a runtime puts itself in
// front of dlopen (a sanitizer's), that object is the runtime, not the
// program, so the program's own search path is walked here as well.
std::string ProgramSearchPath() {
  void* self = dlopen(nullptr, RTLD_LAZY);
  if (self == nullptr) return std::string();
  Dl_serinfo size;
  std::string found;
  if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::string storage(size.dls_size, '\0');
    auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt && found.empty(); ++i) {
        const std::string candidate = std::string(info->dls_serpath[i].dls_name) + "/" + kSoname;
        if (IsRegularFile(candidate)) found = candidate;
      }
    }
  }
  dlclose(self);
  return found;
}

// Where the dynamic loader finds the filter by its soname, or "".
std::string LoaderPath() {
  void* handle = dlopen(kSoname, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return ProgramSearchPath();
  std::string path;
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr)
    path = map->l_name;
  dlclose(handle);
  return path;
}

}  // namespace

std::unique_ptr<FilterLibrary> FilterLibrary::Load(const std::string& path, std::string* error) {
  if (error != nullptr) error->clear();
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    if (error != nullptr) {
      *error = "cannot load the filter library " + path + ": " + (why != nullptr ? why : "unknown error");
    }
    return nullptr;
  }
  std::unique_ptr<FilterLibrary> lib(new FilterLibrary());
  lib->handle_ = handle;  // released by the destructor from here on
  lib->path_ = path;

  FilterLibrary& l = *lib;
  const bool ok = ResolveRoutine(handle, path, "VwGetRtns", &l.getRtns, error) &&
                  ResolveRoutine(handle, path, "VwGetInfo", &l.getInfo, error) &&
                  ResolveRoutine(handle, path, "VwAllocProc", &l.allocProc, error) &&
                  ResolveRoutine(handle, path, "VwFreeProc", &l.freeProc, error) &&
                  ResolveRoutine(handle, path, "VwLocalUp", &l.localUp, error) &&
                  ResolveRoutine(handle, path, "VwLocalDown", &l.localDown, error) &&
                  ResolveRoutine(handle, path, "VwSetSoRtn", &l.setSoRtn, error) &&
                  ResolveRoutine(handle, path, "VwSetUser", &l.setUser, error) &&
                  ResolveRoutine(handle, path, "VwGetData", &l.getData, error) &&
                  ResolveRoutine(handle, path, "VwSetData", &l.setData, error) &&
                  ResolveRoutine(handle, path, "VwStreamOpen", &l.streamOpen, error) &&
                  ResolveRoutine(handle, path, "VwStreamSection", &l.streamSection, error) &&
                  ResolveRoutine(handle, path, "VwStreamRead", &l.streamRead, error) &&
                  ResolveRoutine(handle, path, "VwStreamTell", &l.streamTell, error) &&
                  ResolveRoutine(handle, path, "VwStreamSeek", &l.streamSeek, error) &&
                  ResolveRoutine(handle, path, "VwStreamClose", &l.streamClose, error) &&
                  ResolveRoutine(handle, path, "VwStreamReadRecord", &l.streamReadRecord, error) &&
                  ResolveRoutine(handle, path, "VwDoSpecial", &l.doSpecial, error) &&
                  ResolveRoutine(handle, path, "VwGetSectionData", &l.getSectionData, error) &&
                  ResolveRoutine(handle, path, "VwSetSectionData", &l.setSectionData, error) &&
                  ResolveRoutine(handle, path, "SODummy", &l.soDummy, error);
  if (!ok) return nullptr;

  void* id = Resolve(handle, path, "VwPngId", error);
  if (id == nullptr) return nullptr;
  l.pngId = static_cast<const VwPngIdRecord*>(id);
  void* init = Resolve(handle, path, "VwPngInit", error);
  if (init == nullptr) return nullptr;
  l.pngInit = static_cast<const uint8_t*>(init);

  // The routine table must name the same routines as the exported names.
  VwRoutine table[VW_RTN_TABLE_MAX] = {};
  l.getRtns(table, kInterfaceVersion);
  struct Expected {
    int slot;
    VwRoutine routine;
    const char* name;
  };
  const Expected expected[] = {
      {VW_RTN_STREAM_OPEN, reinterpret_cast<VwRoutine>(l.streamOpen), "VwStreamOpen"},
      {VW_RTN_STREAM_SECTION, reinterpret_cast<VwRoutine>(l.streamSection), "VwStreamSection"},
      {VW_RTN_STREAM_READ, reinterpret_cast<VwRoutine>(l.streamRead), "VwStreamRead"},
      {VW_RTN_STREAM_TELL, reinterpret_cast<VwRoutine>(l.streamTell), "VwStreamTell"},
      {VW_RTN_STREAM_SEEK, reinterpret_cast<VwRoutine>(l.streamSeek), "VwStreamSeek"},
      {VW_RTN_GET_INFO, reinterpret_cast<VwRoutine>(l.getInfo), "VwGetInfo"},
      {VW_RTN_GET_DATA, reinterpret_cast<VwRoutine>(l.getData), "VwGetData"},
      {VW_RTN_SET_DATA, reinterpret_cast<VwRoutine>(l.setData), "VwSetData"},
      {VW_RTN_LOCAL_UP, reinterpret_cast<VwRoutine>(l.localUp), "VwLocalUp"},
      {VW_RTN_LOCAL_DOWN, reinterpret_cast<VwRoutine>(l.localDown), "VwLocalDown"},
      {VW_RTN_ALLOC_PROC, reinterpret_cast<VwRoutine>(l.allocProc), "VwAllocProc"},
      {VW_RTN_FREE_PROC, reinterpret_cast<VwRoutine>(l.freeProc), "VwFreeProc"},
      {VW_RTN_SET_USER, reinterpret_cast<VwRoutine>(l.setUser), "VwSetUser"},
      {VW_RTN_SET_SO_RTN, reinterpret_cast<VwRoutine>(l.setSoRtn), "VwSetSoRtn"},
      {VW_RTN_STREAM_CLOSE, reinterpret_cast<VwRoutine>(l.streamClose), "VwStreamClose"},
      {VW_RTN_STREAM_READ_RECORD, l.streamReadRecord, "VwStreamReadRecord"},
      {VW_RTN_DO_SPECIAL, l.doSpecial, "VwDoSpecial"},
  };
  for (const Expected& e : expected) {
    if (table[e.slot] != e.routine) {
      if (error != nullptr) {
        *error = path + ": slot " + std::to_string(e.slot) + " of the routine table (VwGetRtns, version " +
                 std::to_string(kInterfaceVersion) + ") does not hold " + e.name;
      }
      return nullptr;
    }
  }
  return lib;
}

std::string FilterLibrary::DefaultPath() {
  const char* env = std::getenv("VSPNG_FILTER");
  if (env != nullptr && env[0] != '\0') return env;
  // Beside the host layer, then beside the program: the same directory, the
  // library directory of the installation they are part of, the filter's
  // place in a build tree.
  const std::string libdir = std::string("/") + kLibdirFromBindir;
  for (const std::string& dir : {HostLayerDirectory(), ExecutableDirectory()}) {
    if (dir.empty()) continue;
    for (const std::string& sub : {std::string(), libdir, std::string("/../filters/png")}) {
      for (const char* name : {kLibraryName, kSoname}) {
        const std::string candidate = dir + sub + "/" + name;
        if (IsRegularFile(candidate)) return candidate;
      }
    }
  }
  const std::string loaded = LoaderPath();
  if (!loaded.empty()) return loaded;
  const std::string installed = std::string(VSPNG_INSTALL_LIBDIR) + "/" + kLibraryName;
  if (IsRegularFile(installed)) return installed;
  return kLibraryName;  // left to the dynamic loader's search
}

FilterLibrary::~FilterLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

}  // namespace vspng::host
