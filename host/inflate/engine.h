// engine.h - the inflaters behind the decompressing stream (kind 19).
//
// An engine inflates the deflate data of a zlib datastream whose 2-byte
// header the stream has already taken; it checks the Adler-32 trailer when
// asked. Each cursor of the stream owns one engine state; the stream calls
// the engine once per input block or output buffer, never per byte. One file
// per engine (engine_zlib.cpp, engine_isal.cpp);
// engines.cpp lists them and chooses for kAuto.
#ifndef VSPNG_INFLATE_ENGINE_H
#define VSPNG_INFLATE_ENGINE_H

#include <cstddef>
#include <cstdint>

#include "source.h"
#include "stream_internal.h"

namespace vspng::host {

using Adler32Fn = uint32_t (*)(uint32_t adler, const uint8_t* data, size_t size);

// What the engines of one stream share.
struct EngineContext {
  InflateMemory* memory;  // every allocation goes through here
  InflateSource* source;  // for an engine that must read the data again
  bool verifyAdler;       // check the trailer at the end of the data
  Adler32Fn adler32;      // the fastest sound Adler-32 routine of this build
};

// One cursor's engine state, kept inside the cursor record: engine-specific
// bytes, zero before the first start.
struct EngineState {
  alignas(16) unsigned char bytes[128];
};

// Outcome of one run call.
enum class EngineStep {
  kOk,           // progress (or none for want of input or room)
  kEnd,          // the deflate data (and, checked, the trailer) ended
  kErrData,      // corrupt deflate data
  kErrChecksum,  // the trailer does not match
  kErrMemory,
  // Output held back after a fault must be placed before anything is
  // delivered: call again at once with more room (outAvail 0 when the
  // output cannot grow); the engine then says where the data ends.
  kNeedRoom,
  kErrDataAt,  // corrupt deflate data; the inflated data ends at EngineCall::end
};

// One run call: input and output room in, counts out.
struct EngineCall {
  const uint8_t* in;
  size_t inAvail;
  size_t inBack;  // bytes before `in` still in the input block
  uint8_t* out;
  size_t outAvail;
  int64_t outPos;  // position of out[0] in the inflated data
  size_t consumed = 0;
  size_t handedBack = 0;  // input taken earlier that the engine gives back (at most inBack)
  size_t produced = 0;
  int64_t end = -1;  // kErrDataAt
};

struct InflateEngineOps {
  InflateEngine id;
  const char* name;  // as InflateEngineName gives it
  // Its start costs little beside its speed per byte: kAuto inflates compressed
  // data known to be small with it, and the stream's front room (a small
  // image's single allocation) is made for it.
  bool cheapStart;
  size_t stateBytes;  // heap per cursor state, for InflateStreamMemoryBound
  size_t keptBytes;   // heap of a kept state (keep), at most
  // From this inflated position on, run() touches only the state, the input
  // and the output (no memory, no source): a worker thread may call it.
  int64_t workerFrom;
  bool (*selfTest)();  // run once before kAuto may pick the engine; null: none
  Adler32Fn adler32;   // the engine library's Adler-32 routine
  bool (*start)(EngineContext* ctx, EngineState* st);  // to the start of the data; false: no memory
  bool (*clone)(EngineContext* ctx, EngineState* to, const EngineState* from);  // false: no memory
  // A copy of `from` (between two calls) that holds only what a clone made
  // from it needs: an access point. Released with end. Returns the bytes it
  // holds (at most keptBytes), 0 on no memory.
  size_t (*keep)(EngineContext* ctx, EngineState* to, const EngineState* from);
  void (*end)(EngineContext* ctx, EngineState* st);  // releases what the state holds
  EngineStep (*run)(EngineContext* ctx, EngineState* st, EngineCall* call);
};

// The engines, each defined in its own file; every other file reaches them
// through the registry below (engines.cpp), never by name.
extern const InflateEngineOps kZlibEngine;
extern const InflateEngineOps kIsalEngine;  // defined where ISA-L is built in

// The engine for `engine` (kAuto: the fast engine where built in and its
// self-test passed, else zlib); null for one not built in.
const InflateEngineOps* FindInflateEngine(InflateEngine engine);
// The engine that kAuto takes for compressed data known to be small: the
// built-in engine with a cheap start (zlib, always built in).
const InflateEngineOps* CheapStartEngine();
// zlib's Adler-32, or a faster one of an engine whose self-test passed.
Adler32Fn FastestAdler32();

}  // namespace vspng::host

#endif  // VSPNG_INFLATE_ENGINE_H
