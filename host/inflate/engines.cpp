// engines.cpp - the registry of the engines this build carries, with their
// properties, and the choice for kAuto: the fast engine where it is built in
// and its self-test passed, else zlib. Adding an engine means its own file
// and one row here.
#include <array>
#include <cstring>

#include "engine.h"

namespace vspng::host {
namespace {

// Every engine the stream knows, in order of preference for kAuto (the first
// built-in engine whose self-test passed); `ops` null where not built in.
struct EngineRow {
  InflateEngine id;
  const char* name;
  const InflateEngineOps* ops;
};

constexpr EngineRow kEngines[] = {
#if defined(VSPNG_HAVE_ISAL)
    {InflateEngine::kIsal, "isa-l", &kIsalEngine},
#else
    {InflateEngine::kIsal, "isa-l", nullptr},
#endif
    {InflateEngine::kZlib, "zlib", &kZlibEngine},
};

const EngineRow* Row(InflateEngine engine) {
  for (const EngineRow& row : kEngines) {
    if (row.id == engine) return &row;
  }
  return nullptr;
}

constexpr size_t kEngineCount = sizeof kEngines / sizeof kEngines[0];

// Whether each engine is built in and, where it has a self-test, passed it:
// checked once per process, when kAuto is first resolved.
bool Works(const EngineRow& row) {
  static const auto works = [] {
    std::array<bool, kEngineCount> w{};
    for (size_t i = 0; i < kEngineCount; i++) {
      const InflateEngineOps* ops = kEngines[i].ops;
      w[i] = ops != nullptr && (ops->selfTest == nullptr || ops->selfTest());
    }
    return w;
  }();
  return works[static_cast<size_t>(&row - kEngines)];
}

// The engine kAuto resolves to; zlib at the least.
const EngineRow& AutoRow() {
  for (const EngineRow& row : kEngines) {
    if (Works(row)) return row;
  }
  return *Row(InflateEngine::kZlib);
}

// A name as the registry gives it, or without its hyphens ("isal").
bool SameName(const char* given, const char* name) {
  for (;; ++given, ++name) {
    if (*name == '-' && *given != '-') ++name;
    if (*given != *name) return false;
    if (*given == '\0') return true;
  }
}

}  // namespace

bool IsalInflateWorks() {
  const EngineRow* row = Row(InflateEngine::kIsal);
  return row != nullptr && Works(*row);
}

const InflateEngineOps* FindInflateEngine(InflateEngine engine) {
  if (engine == InflateEngine::kAuto) return AutoRow().ops;
  const EngineRow* row = Row(engine);
  return row != nullptr ? row->ops : nullptr;
}

const InflateEngineOps* CheapStartEngine() {
  for (const EngineRow& row : kEngines) {
    if (row.ops != nullptr && row.ops->cheapStart) return row.ops;
  }
  return &kZlibEngine;
}

Adler32Fn FastestAdler32() { return AutoRow().ops->adler32; }

bool InflateEngineBuiltIn(InflateEngine engine) {
  if (engine == InflateEngine::kAuto) return true;
  const EngineRow* row = Row(engine);
  return row != nullptr && row->ops != nullptr;
}

InflateEngine DefaultInflateEngine() { return AutoRow().id; }

const char* InflateEngineName(InflateEngine engine) {
  if (engine == InflateEngine::kAuto) return "auto";
  const EngineRow* row = Row(engine);
  return row != nullptr ? row->name : "unknown";
}

bool InflateEngineFromName(const char* name, InflateEngine* engine) {
  if (name == nullptr) return false;
  if (std::strcmp(name, "auto") == 0) {
    *engine = InflateEngine::kAuto;
    return true;
  }
  for (const EngineRow& row : kEngines) {
    if (SameName(name, row.name)) {
      *engine = row.id;
      return true;
    }
  }
  return false;
}

}  // namespace vspng::host
