/*
 * Sets up spdlog loggers from a global level, a configuration in the style of Python's logging
 * dictionaries, and error reporting. The settings live in one LoggingState guarded by its mutex;
 * rebuild derives a logger's sinks and level from them, so a change takes effect only once rebuild
 * or rebuildAll has run. getLogger creates loggers on demand and attaches the reporting sink when
 * reporting is up. The reporting key has a cache and mutex of its own, and getLogger fetches it
 * before locking the state.
 */
#include "bases/kernel/Logging.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "bases/kernel/ErrorReporter.hpp"
#include "bases/kernel/Secret.hpp"
#include "bases/util/AsciiText.hpp"

namespace qvn::kernel {

namespace {

using spdlog::level::level_enum;
using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;

constexpr const char* CONSOLE_PATTERN = "%Y-%m-%d %H:%M:%S,%e [%k] %n: %v";
const std::vector<std::string> NOISY_LOGGERS = {"libdatachannel", "juice", "usrsctp"};

// "%k": the level's name in capitals, honouring spdlog's padding syntax ("%-8k").
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string name = levelName(msg.level);
    // The width test keeps the unsigned subtraction from wrapping; a longer name is printed whole.
    // INFO at width 8 has pad 4: side left puts all 4 spaces before the name, center puts 2 on
    // either side, and right puts all 4 after it.
    std::size_t pad = padinfo_.enabled() && padinfo_.width_ > name.size() ? padinfo_.width_ - name.size() : 0;
    using side = spdlog::details::padding_info::pad_side;
    const std::size_t before = padinfo_.side_ == side::left ? pad : padinfo_.side_ == side::center ? pad / 2 : 0;
    dest.append(std::string(before, ' '));
    dest.append(name);
    dest.append(std::string(pad - before, ' '));
  }
  // spdlog clones the registered flag for each use in a pattern and then sets the padding on the
  // clone, so a fresh object is enough.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::unique_ptr<spdlog::formatter> makeFormatter(const std::string& pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag has to be added first, because set_pattern compiles the pattern and must already know
  // k.
  formatter->add_flag<LevelNameFlag>('k').set_pattern(pattern);
  return formatter;
}

// How one logger was configured by a configuration file.
struct LoggerConfig {
  // When unset, the logger follows rootLevel.
  std::optional<level_enum> level;
  std::vector<SinkPtr> handlers;
  // False keeps the logger's records away from the shared console sink.
  bool propagate = true;
};

struct LoggingState {
  // Recursive, so that a call made while it is held can come back into these functions on the same
  // thread.
  std::recursive_mutex mutex;
  // Propagating loggers share this one sink, so changing its children redirects them together.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> console = std::make_shared<spdlog::sinks::dist_sink_mt>();
  level_enum rootLevel = spdlog::level::warn;
  // Keyed by name and kept whether or not the logger exists yet; rebuild applies the entry once it
  // does.
  std::map<std::string, LoggerConfig> configured;
  // One sink for each logger name, made with the version passed to the getLogger call that created
  // it.
  std::map<std::string, SinkPtr> sentrySinks;
  // Names of the loggers registered by this code; rebuildAll reaches no others.
  std::set<std::string> names;
  bool sentryAttempted = false;
};

LoggingState& state() {
  // Built on first use, so a logger requested during static initialization finds it ready.
  static LoggingState instance;
  return instance;
}

struct DsnCache {
  // Held while getSecret runs, so other threads wait for the value instead of reading it a second
  // time.
  std::mutex mutex;
  bool done = false;
  std::optional<std::string> value;
};

DsnCache& dsnCache() {
  static DsnCache cache;
  return cache;
}

// The error-reporting key, read once; nullopt while it is being read (getSecret may log).
std::optional<std::string> sentryDsn() {
  static thread_local bool resolving = false;
  // Must come before the lock: if getSecret logs, this thread re-enters here and would block on a
  // mutex it already holds. That inner getLogger call simply goes on without a key.
  if (resolving) return std::nullopt;
  auto& cache = dsnCache();
  std::lock_guard lock(cache.mutex);
  bool& done = cache.done;
  std::optional<std::string>& value = cache.value;
  if (!done) {
    resolving = true;
    try {
      value = getSecret("SENTRY_DSN");
    } catch (...) {
      // A failed read is remembered as "no key", because done is set below either way and the read
      // isn't repeated.
      value.reset();
    }
    resolving = false;
    done = true;
  }
  return value;
}

// Puts the logger's sinks and level in line with the root handlers, its configuration and error reporting.
void rebuild(spdlog::logger& logger) {
  auto& st = state();
  const std::string name = logger.name();
  std::vector<SinkPtr> sinks;
  level_enum level = st.rootLevel;
  bool propagate = true;
  if (const auto it = st.configured.find(name); it != st.configured.end()) {
    sinks = it->second.handlers;
    if (it->second.level) level = *it->second.level;
    propagate = it->second.propagate;
  }
  if (propagate) sinks.push_back(st.console);
  if (const auto it = st.sentrySinks.find(name); it != st.sentrySinks.end()) sinks.push_back(it->second);
  logger.sinks() = std::move(sinks);
  logger.set_level(level);
}

void rebuildAll() {
  for (const auto& name : state().names)
    if (auto logger = spdlog::get(name)) rebuild(*logger);
}

// Null means "not set". Numbers between two named levels round up: 25 fails the test for 20 and
// passes the one for 30, giving warn, and anything above 40 is critical. Names are matched in any
// case, and an unknown one throws with where in the message.
std::optional<level_enum> configLevel(const nlohmann::json& value, const std::string& where) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer()) {
    const int number = value.get<int>();
    if (number <= 10) return spdlog::level::debug;
    if (number <= 20) return spdlog::level::info;
    if (number <= 30) return spdlog::level::warn;
    if (number <= 40) return spdlog::level::err;
    return spdlog::level::critical;
  }
  if (!value.is_string()) throw LoggingConfigError("Unknown level in " + where + ": " + value.dump());
  const std::string upper = util::asciiUpper(value.get<std::string>());
  if (upper == "CRITICAL" || upper == "FATAL") return spdlog::level::critical;
  if (upper == "NOTSET") return spdlog::level::trace;
  if (auto level = parseLogLevel(upper)) return level;
  throw LoggingConfigError("Unknown level in " + where + ": '" + value.get<std::string>() + "'");
}

// A record format written with %(name)s fields, in spdlog's pattern language.
std::string translateFormat(const std::string& format) {
  // One-letter values are spdlog flags that can take a width; longer ones are finished patterns
  // that are inserted as they are.
  static const std::map<std::string, std::string> fields = {
      {"asctime", "%Y-%m-%d %H:%M:%S,%e"},
      {"levelname", "k"},
      {"name", "n"},
      {"message", "v"},
      {"process", "P"},
      {"thread", "t"},
      {"filename", "s"},
      {"lineno", "#"},
      {"funcName", "!"},
      {"msecs", "e"},
      {"levelno", "k"},
  };
  // Captures the field name, an optional minus and the width; the closing s, d or f is dropped.
  static const std::regex field(R"(%\((\w+)\)(-?)(\d*)[sdf])");
  std::string out;
  // Copies the text between fields and translates each field in turn. "%(asctime)s
  // [%(levelname)-8s] %(message)s" becomes "%Y-%m-%d %H:%M:%S,%e [%-8k] %v".
  auto begin = std::sregex_iterator(format.begin(), format.end(), field);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& match = *it;
    std::string literal = format.substr(last, static_cast<std::size_t>(match.position()) - last);
    // A percent sign outside a field is doubled, or spdlog would read it as the start of a flag.
    out += std::regex_replace(literal, std::regex("%"), "%%");
    const auto known = fields.find(match[1].str());
    if (known == fields.end())
      throw LoggingConfigError("Formatting field not found in record: '" + match[1].str() + "'");
    // A width on such a field, as in %(asctime)s with a number, is ignored.
    if (known->second.size() > 1) {
      out += known->second;
    } else {
      out += "%";
      if (!match[3].str().empty()) out += (match[2].str() == "-" ? "-" : "") + match[3].str();
      out += known->second;
    }
    last = static_cast<std::size_t>(match.position() + match.length());
  }
  // The text after the last field, or the whole format when it has none.
  out += std::regex_replace(format.substr(last), std::regex("%"), "%%");
  return out;
}

// Builds one sink from its specification. formats must already hold the translated patterns, since
// the formatter is looked up there by name. Unknown classes, streams and formatters throw instead
// of falling back to a default.
SinkPtr makeHandler(const std::string& name, const nlohmann::json& spec,
                    const std::map<std::string, std::string>& formats) {
  const std::string where = "handler '" + name + "'";
  if (!spec.is_object()) throw LoggingConfigError("Unable to configure " + where + ": not an object");
  const std::string cls = spec.value("class", "");
  SinkPtr sink;
  if (cls == "logging.StreamHandler") {
    const std::string stream = spec.value("stream", "ext://sys.stderr");
    if (stream == "ext://sys.stdout")
      sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    else if (stream == "ext://sys.stderr")
      sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    else
      throw LoggingConfigError("Unable to configure " + where + ": unknown stream " + stream);
  } else if (cls == "logging.FileHandler" || cls == "logging.handlers.RotatingFileHandler" ||
             cls == "logging.handlers.WatchedFileHandler") {
    // The three file classes share one plain file sink, and filename and mode are the only file
    // settings read.
    if (!spec.contains("filename") || !spec["filename"].is_string())
      throw LoggingConfigError("Unable to configure " + where + ": missing filename");
    const bool truncate = spec.value("mode", "a") == "w";
    try {
      sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(spec["filename"].get<std::string>(), truncate);
    } catch (const std::exception& e) {
      // Rethrown as a configuration error, so the message names the handler as well as the cause.
      throw LoggingConfigError("Unable to configure " + where + ": " + e.what());
    }
  } else if (cls == "logging.NullHandler") {
    sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  } else {
    throw LoggingConfigError("Unable to configure " + where + ": unsupported class '" + cls + "'");
  }
  // Without a formatter only the bare message is written.
  std::string pattern = "%v";
  if (spec.contains("formatter")) {
    const auto formatter =
        spec["formatter"].is_string() ? formats.find(spec["formatter"].get<std::string>()) : formats.end();
    if (formatter == formats.end()) throw LoggingConfigError("Unable to configure " + where + ": unknown formatter");
    pattern = formatter->second;
  }
  sink->set_formatter(makeFormatter(pattern));
  // A null level becomes trace, which lets every record through the sink; the logger's own level
  // still filters first.
  if (spec.contains("level")) sink->set_level(configLevel(spec["level"], where).value_or(spdlog::level::trace));
  return sink;
}

// Resolves handler names to the sinks already built. Two loggers naming the same handler share one
// sink object, and a missing list yields no sinks.
std::vector<SinkPtr> handlerList(const nlohmann::json& spec, const std::map<std::string, SinkPtr>& handlers,
                                 const std::string& where) {
  std::vector<SinkPtr> sinks;
  if (!spec.contains("handlers")) return sinks;
  if (!spec["handlers"].is_array())
    throw LoggingConfigError("Unable to configure " + where + ": handlers must be a list");
  for (const auto& entry : spec["handlers"]) {
    const auto it = entry.is_string() ? handlers.find(entry.get<std::string>()) : handlers.end();
    if (it == handlers.end())
      throw LoggingConfigError("Unable to configure " + where + ": unknown handler " + entry.dump());
    sinks.push_back(it->second);
  }
  return sinks;
}

}  // namespace

std::string levelName(level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    // Trace has no name of its own here and prints as DEBUG.
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

std::optional<level_enum> parseLogLevel(const std::string& name) {
  const std::string upper = util::asciiUpper(name);
  if (upper == "DEBUG") return spdlog::level::debug;
  if (upper == "INFO") return spdlog::level::info;
  if (upper == "WARNING") return spdlog::level::warn;
  if (upper == "ERROR") return spdlog::level::err;
  // CRITICAL isn't accepted here; configLevel deals with it, FATAL and NOTSET before calling this.
  return std::nullopt;
}

std::shared_ptr<spdlog::logger> getLogger(const std::string& name, const std::string& version) {
  auto& st = state();
  // Fetched before the state lock, because reading the key may log and so call getLogger again.
  const auto dsn = sentryDsn();
  std::lock_guard lock(st.mutex);
  std::shared_ptr<spdlog::logger> logger = spdlog::get(name);
  if (!logger) {
    logger = std::make_shared<spdlog::logger>(name);
    spdlog::register_logger(logger);
    // Without this entry later changes of level or handlers would pass the logger by.
    st.names.insert(name);
    rebuild(*logger);
  }
  bool initialisedNow = false;
  if (dsn && !dsn->empty() && !ErrorReporter::isInitialized() && !st.sentryAttempted) {
    // Set before the attempt, so that a nested getLogger call doesn't start a second one and a
    // failure isn't tried again.
    st.sentryAttempted = true;
    try {
      ErrorReporter::initialize(*dsn);
      initialisedNow = true;
    } catch (const std::exception& e) {
      logger->warn("Failed to initialize Sentry: {}", e.what());
      // The logger remains usable with its other sinks.
      return logger;
    }
  }
  // Also catches up loggers made before reporting was up: they get their sink the next time they
  // are requested by name.
  if (ErrorReporter::isInitialized() && !st.sentrySinks.count(name)) {
    st.sentrySinks[name] = ErrorReporter::makeSink(version);
    rebuild(*logger);
  }
  // Held back until the sink is attached, so that this record can reach it too.
  if (initialisedNow) logger->debug("Error reporting initialized");
  return logger;
}

void configureGlobalLogLevel(level_enum level) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  st.rootLevel = level;
  // The first call creates the stderr handler. Later calls, and calls after a configuration has
  // supplied root handlers, set the level on the sinks already there.
  if (st.console->sinks().empty()) {
    auto handler = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    handler->set_formatter(makeFormatter(CONSOLE_PATTERN));
    handler->set_level(level);
    st.console->add_sink(handler);
  } else {
    for (const auto& sink : st.console->sinks()) sink->set_level(level);
  }
  // Each logger holds its own copy of the level, so a new rootLevel must be pushed out. Loggers
  // with a configured level keep theirs.
  rebuildAll();
}

level_enum globalLogLevel() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  return st.rootLevel;
}

bool hasConsoleHandler() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  return !st.console->sinks().empty();
}

// Parses everything into local variables first and touches the shared state only at the end.
// Formatters, handlers and loggers are read in that order because each refers to the one before by
// name.
void applyLoggingConfig(const nlohmann::json& config) {
  if (!config.is_object()) throw LoggingConfigError("dictionary doesn't specify a version");
  if (!config.contains("version")) throw LoggingConfigError("dictionary doesn't specify a version");
  if (config["version"] != 1) throw LoggingConfigError("Unsupported version: " + config["version"].dump());

  std::map<std::string, std::string> formats;
  if (config.contains("formatters")) {
    if (!config["formatters"].is_object()) throw LoggingConfigError("Unable to configure formatters");
    for (const auto& [name, spec] : config["formatters"].items()) {
      // Calling value on a non-object would raise the JSON library's own type error, so format
      // stays empty until the next line rejects it.
      const std::string format = spec.is_object() ? spec.value("format", "%(message)s") : "";
      if (!spec.is_object()) throw LoggingConfigError("Unable to configure formatter '" + name + "'");
      formats[name] = translateFormat(format);
    }
  }
  std::map<std::string, SinkPtr> handlers;
  if (config.contains("handlers")) {
    if (!config["handlers"].is_object()) throw LoggingConfigError("Unable to configure handlers");
    for (const auto& [name, spec] : config["handlers"].items()) handlers[name] = makeHandler(name, spec, formats);
  }
  std::map<std::string, LoggerConfig> loggers;
  if (config.contains("loggers")) {
    if (!config["loggers"].is_object()) throw LoggingConfigError("Unable to configure loggers");
    for (const auto& [name, spec] : config["loggers"].items()) {
      if (!spec.is_object()) throw LoggingConfigError("Unable to configure logger '" + name + "'");
      LoggerConfig entry;
      entry.level = spec.contains("level") ? configLevel(spec["level"], "logger '" + name + "'") : std::nullopt;
      entry.handlers = handlerList(spec, handlers, "logger '" + name + "'");
      entry.propagate = spec.value("propagate", true);
      loggers[name] = std::move(entry);
    }
  }
  std::optional<level_enum> rootLevel;
  // Optional, to tell a missing handlers key, which leaves the console sinks as they are, from an
  // empty list, which removes them.
  std::optional<std::vector<SinkPtr>> rootHandlers;
  if (config.contains("root")) {
    const auto& root = config["root"];
    if (!root.is_object()) throw LoggingConfigError("Unable to configure root logger");
    if (root.contains("level")) rootLevel = configLevel(root["level"], "root logger");
    if (root.contains("handlers")) rootHandlers = handlerList(root, handlers, "root logger");
  }

  // Everything validated: apply at once so a rejected file changes nothing.
  auto& st = state();
  std::lock_guard lock(st.mutex);
  if (rootLevel) st.rootLevel = *rootLevel;
  if (rootHandlers) st.console->set_sinks(*rootHandlers);
  for (auto& [name, entry] : loggers) {
    // Replaces the whole earlier entry for this name; names that the new configuration doesn't
    // mention keep theirs.
    st.configured[name] = std::move(entry);
    if (!spdlog::get(name)) {
      // Starts without sinks and gets them from rebuildAll below.
      auto logger = std::make_shared<spdlog::logger>(name);
      spdlog::register_logger(logger);
      st.names.insert(name);
    }
  }
  rebuildAll();
}

// Loggers stay registered and names is kept, so pointers that callers hold remain usable. The
// cached key is dropped, and the next getLogger call reads it again.
void resetLoggingForTests() {
  ErrorReporter::shutdown(std::chrono::milliseconds(0));
  {
    auto& cache = dsnCache();
    std::lock_guard lock(cache.mutex);
    cache.done = false;
    cache.value.reset();
  }
  auto& st = state();
  std::lock_guard lock(st.mutex);
  st.console->set_sinks({});
  st.rootLevel = spdlog::level::warn;
  st.configured.clear();
  st.sentrySinks.clear();
  st.sentryAttempted = false;
  // Needed because the loggers still hold the reporting sinks and levels just cleared.
  rebuildAll();
}

void quietenNoisyLoggers() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  for (const auto& name : NOISY_LOGGERS) {
    // Creates a default entry when there is none, so the limit also covers a logger made later
    // through getLogger.
    auto& entry = st.configured[name];
    // Only ever raises the level: unset or info becomes warn, while err stays. A configuration
    // applied afterwards that names the logger replaces this entry.
    if (!entry.level || *entry.level < spdlog::level::warn) entry.level = spdlog::level::warn;
  }
  rebuildAll();
}

}  // namespace qvn::kernel
