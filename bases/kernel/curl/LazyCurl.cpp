// libcurl loaded on first use instead of at start-up: its dependency tree (TLS, LDAP, Kerberos, SSH,
// HTTP/2, IDN...) costs more to map than the rest of the program, and commands such as --version
// never make a request. Each curl_* entry point this program uses forwards to the opened library;
// link qvn_curl wherever libcurl would be linked.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

// Entry points of the opened library. Either all pointers are set and error is empty, or error
// holds the reason and the pointers are null; usable() relies on this.
struct CurlLibrary {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
  decltype(&curl_easy_perform) easyPerform = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) urlSet = nullptr;
  decltype(&curl_url_get) urlGet = nullptr;
  decltype(&curl_url_cleanup) urlCleanup = nullptr;
  decltype(&curl_free) free = nullptr;
  std::string error;
};

// Looks the name up through the library's handle, which matters because this program defines
// functions with the same names. Only the first missing name is kept in error.
template <typename F>
bool bind(void* handle, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  if (!slot && error.empty()) error = std::string("libcurl lacks ") + name;
  return slot != nullptr;
}

// Opens libcurl and fills the table, reporting failure through the error field rather than by
// throwing. RTLD_NOW makes unresolved symbols fail here instead of at a later call.
CurlLibrary open() {
  CurlLibrary lib;
  // Kept open for the life of the process, as a linked library would be.
  void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    lib.error = std::string("cannot load libcurl: ") + (why ? why : "libcurl.so.4 not found");
    return lib;
  }
  std::string error;
  bool ok = bind(handle, "curl_global_init", lib.globalInit, error);
  // bind() stands left of && so that it runs even after an earlier failure.
  ok = bind(handle, "curl_easy_init", lib.easyInit, error) && ok;
  ok = bind(handle, "curl_easy_setopt", lib.easySetopt, error) && ok;
  ok = bind(handle, "curl_easy_perform", lib.easyPerform, error) && ok;
  ok = bind(handle, "curl_easy_cleanup", lib.easyCleanup, error) && ok;
  ok = bind(handle, "curl_easy_getinfo", lib.easyGetinfo, error) && ok;
  ok = bind(handle, "curl_easy_strerror", lib.easyStrerror, error) && ok;
  ok = bind(handle, "curl_slist_append", lib.slistAppend, error) && ok;
  ok = bind(handle, "curl_slist_free_all", lib.slistFreeAll, error) && ok;
  ok = bind(handle, "curl_url", lib.url, error) && ok;
  ok = bind(handle, "curl_url_set", lib.urlSet, error) && ok;
  ok = bind(handle, "curl_url_get", lib.urlGet, error) && ok;
  ok = bind(handle, "curl_url_cleanup", lib.urlCleanup, error) && ok;
  ok = bind(handle, "curl_free", lib.free, error) && ok;
  // One missing function discards the whole table, so no caller meets a half-filled one.
  if (!ok) lib = CurlLibrary{.error = error};
  return lib;
}

// The static is initialised once, even with several threads calling, and a failed load is
// remembered, not retried.
const CurlLibrary& library() {
  static const CurlLibrary lib = open();
  return lib;
}

// Must be checked before any pointer in the table is called; the first call is what loads the
// library.
bool usable() { return library().error.empty(); }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return usable() ? library().globalInit(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init(void) { return usable() ? library().easyInit() : nullptr; }

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (!usable()) return CURLE_FAILED_INIT;
  // The option number encodes the argument's type, exactly as libcurl itself reads it.
  va_list args;
  va_start(args, option);
  CURLcode result;
  // The tests run in ascending order, so each branch covers one range of option numbers.
  // CURLOPT_TIMEOUT (13) reads a long, CURLOPT_URL (10002) an object pointer,
  // CURLOPT_WRITEFUNCTION (20011) a function pointer and CURLOPT_INFILESIZE_LARGE (30115) a
  // curl_off_t. The caller must pass exactly that type, since va_arg cannot convert.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = library().easySetopt(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = library().easySetopt(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    result = library().easySetopt(curl, option, va_arg(args, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = library().easySetopt(curl, option, va_arg(args, curl_off_t));
  } else {
    // Blob options take a pointer to a curl_blob structure.
    result = library().easySetopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

CURLcode curl_easy_perform(CURL* curl) { return usable() ? library().easyPerform(curl) : CURLE_FAILED_INIT; }

void curl_easy_cleanup(CURL* curl) {
  if (usable()) library().easyCleanup(curl);
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (!usable()) return CURLE_FAILED_INIT;
  // Every kind of information is returned through a pointer.
  va_list args;
  va_start(args, info);
  // One void* serves for long*, char** and the others, because libcurl picks the real type from
  // info.
  void* out = va_arg(args, void*);
  va_end(args);
  return library().easyGetinfo(curl, info, out);
}

// When loading failed, the reason is returned whatever the code. The text lives in the static
// table, so the pointer stays valid after the call.
const char* curl_easy_strerror(CURLcode code) {
  return usable() ? library().easyStrerror(code) : library().error.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return usable() ? library().slistAppend(list, text) : nullptr;
}

// Without the library no list could have been built through curl_slist_append, so there is nothing
// to release.
void curl_slist_free_all(curl_slist* list) {
  if (usable()) library().slistFreeAll(list);
}

CURLU* curl_url(void) { return usable() ? library().url() : nullptr; }

CURLUcode curl_url_set(CURLU* handle, CURLUPart part, const char* content, unsigned int flags) {
  // CURLUcode has no value for a library that failed to load, so an ordinary failure code stands
  // in.
  return usable() ? library().urlSet(handle, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

// On a failed load content is left untouched, so callers must test the result before using it.
CURLUcode curl_url_get(CURLU* handle, CURLUPart part, char** content, unsigned int flags) {
  return usable() ? library().urlGet(handle, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* handle) {
  if (usable()) library().urlCleanup(handle);
}

// Strings returned by curl_url_get must be released here, so that they go back to libcurl's own
// allocator.
void curl_free(void* pointer) {
  if (usable()) library().free(pointer);
}

}  // extern "C"
