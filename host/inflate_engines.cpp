// inflate_engines.cpp - the engines this build carries and the choice for
// kAuto: ISA-L where it is built in and its self-test passed, else zlib.
#include "inflate_engine.h"

namespace vspng::host {
namespace {

// The engine that must pass its self-test before kAuto picks it; null when
// this build has none.
const InflateEngineOps* FastEngine() {
#if defined(VSPNG_HAVE_ISAL)
  return &kIsalEngine;
#else
  return nullptr;
#endif
}

}  // namespace

bool IsalInflateWorks() {
  static const bool works = FastEngine() != nullptr && FastEngine()->selfTest();
  return works;
}

const InflateEngineOps* FindInflateEngine(InflateEngine engine) {
  switch (engine) {
    case InflateEngine::kAuto: return IsalInflateWorks() ? FastEngine() : &kZlibEngine;
    case InflateEngine::kIsal: return FastEngine();
    default: return &kZlibEngine;
  }
}

Adler32Fn FastestAdler32() { return IsalInflateWorks() ? FastEngine()->adler32 : kZlibEngine.adler32; }

bool InflateEngineBuiltIn(InflateEngine engine) {
  return engine != InflateEngine::kIsal || FastEngine() != nullptr;
}

InflateEngine DefaultInflateEngine() {
  return IsalInflateWorks() ? InflateEngine::kIsal : InflateEngine::kZlib;
}

const char* InflateEngineName(InflateEngine engine) {
  switch (engine) {
    case InflateEngine::kAuto: return "auto";
    case InflateEngine::kZlib: return "zlib";
    case InflateEngine::kIsal: return "isa-l";
  }
  return "unknown";
}

}  // namespace vspng::host
