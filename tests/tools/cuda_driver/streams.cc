// Stand-in driver: streams, events and graphs. Work runs when it is enqueued, so
// synchronisation only checks its handles; a capturing stream collects its work as graph nodes
// (launches, fills, copies, event records, and the allocations of a relaxed capture), which
// cuGraphLaunch replays in order on the launch stream.
#include "standin_state.h"

using namespace wispen::cuda_standin;

namespace {

// Looks the pointer up without dereferencing it, so it can be asked about an event that was
// already destroyed.
bool live_event(event_t event) {
  return state().events.count(event) != 0;
}

}  // namespace

STANDIN_EXPORT result_t cuStreamCreate(stream_t* stream, unsigned flags) {
  // An injected failure returns from here, before any check or log line. The lock is held until
  // the function returns.
  STANDIN_ENTER("cuStreamCreate");
  if (result_t r = require_context()) return r;
  if (stream == nullptr) return kInvalidValue;
  auto owned = std::make_unique<StreamObject>();
  owned->context = current_context();
  *stream = owned.get();
  // std::move is only a cast, so owned.get() still yields the key before the map slot takes
  // ownership. Afterwards owned is null, which is why the log line reads *stream.
  state().streams[owned.get()] = std::move(owned);
  log_line("cuStreamCreate " + stream_text(*stream) + " " + std::to_string(flags));
  return kSuccess;
}

STANDIN_EXPORT result_t cuStreamDestroy_v2(stream_t stream) {
  STANDIN_ENTER("cuStreamDestroy_v2");
  log_line("cuStreamDestroy_v2 " + stream_text(stream));
  // Destroying needs no current context. A null stream is never a key of the map, so the default
  // stream is refused as an invalid handle.
  if (result_t r = require_initialised()) return r;
  auto it = state().streams.find(stream);
  if (it == state().streams.end()) return kInvalidHandle;
  state().streams.erase(it);
  return kSuccess;
}

STANDIN_EXPORT result_t cuStreamSynchronize(stream_t stream) {
  STANDIN_ENTER("cuStreamSynchronize");
  log_line("cuStreamSynchronize " + stream_text(stream));
  if (result_t r = require_context()) return r;
  if (!usable_stream(stream)) return kInvalidHandle;
  if (stream != nullptr && stream->capture != nullptr) return kCaptureUnsupported;
  return kSuccess;
}

STANDIN_EXPORT result_t cuStreamWaitEvent(stream_t stream, event_t event, unsigned flags) {
  STANDIN_ENTER("cuStreamWaitEvent");
  log_line("cuStreamWaitEvent " + stream_text(stream));
  if (result_t r = require_context()) return r;
  if (!usable_stream(stream) || !live_event(event)) return kInvalidHandle;
  if (flags != 0) return kInvalidValue;
  return kSuccess;  // the event's work has already run
}

STANDIN_EXPORT result_t cuStreamBeginCapture_v2(stream_t stream, StreamCaptureMode mode) {
  STANDIN_ENTER("cuStreamBeginCapture_v2");
  log_line("cuStreamBeginCapture_v2 " + stream_text(stream) + " " + std::to_string(mode));
  if (result_t r = require_context()) return r;
  if (stream == nullptr) return kCaptureUnsupported;  // the default stream cannot capture
  if (!usable_stream(stream)) return kInvalidHandle;
  // The range test relies on the global mode having the lowest value and the relaxed mode the
  // highest.
  if (mode < CU_STREAM_CAPTURE_MODE_GLOBAL || mode > CU_STREAM_CAPTURE_MODE_RELAXED) {
    return kInvalidValue;
  }
  if (stream->capture != nullptr) return kIllegalState;
  auto graph = std::make_unique<GraphObject>();
  stream->capture = graph.get();
  stream->capture_mode = mode;
  // cuStreamEndCapture leaves this flag set after an invalidated capture, so a new capture has to
  // clear it.
  stream->capture_invalidated = false;
  // The map owns the graph during the capture and after it; stream->capture is a bare pointer to
  // it.
  state().graphs[graph.get()] = std::move(graph);
  return kSuccess;
}

STANDIN_EXPORT result_t cuStreamEndCapture(stream_t stream, graph_t* graph) {
  STANDIN_ENTER("cuStreamEndCapture");
  log_line("cuStreamEndCapture " + stream_text(stream));
  if (result_t r = require_context()) return r;
  if (graph == nullptr) return kInvalidValue;
  if (stream == nullptr || !usable_stream(stream)) return kInvalidHandle;
  if (stream->capture == nullptr) return kIllegalState;
  GraphObject* captured = stream->capture;
  // Cleared before the invalidated test, so a failed capture is closed too and the stream does not
  // keep a pointer to the graph erased below.
  stream->capture = nullptr;
  if (stream->capture_invalidated) {  // an unsafe call during the capture: no graph
    state().graphs.erase(captured);
    *graph = nullptr;
    return kCaptureInvalidated;
  }
  *graph = captured;
  return kSuccess;
}

STANDIN_EXPORT result_t cuEventCreate(event_t* event, unsigned flags) {
  STANDIN_ENTER("cuEventCreate");
  if (result_t r = require_context()) return r;
  if (event == nullptr) return kInvalidValue;
  (void)flags;
  auto owned = std::make_unique<EventObject>();
  owned->context = current_context();
  *event = owned.get();
  state().events[owned.get()] = std::move(owned);
  return kSuccess;
}

STANDIN_EXPORT result_t cuEventDestroy_v2(event_t event) {
  STANDIN_ENTER("cuEventDestroy_v2");
  if (result_t r = require_initialised()) return r;
  if (state().events.erase(event) == 0) return kInvalidHandle;
  return kSuccess;
}

STANDIN_EXPORT result_t cuEventRecord(event_t event, stream_t stream) {
  STANDIN_ENTER("cuEventRecord");
  log_line("cuEventRecord " + stream_text(stream));
  if (result_t r = require_context()) return r;
  if (!live_event(event) || !usable_stream(stream)) return kInvalidHandle;
  return submit(
      stream,
      [event](stream_t, bool) {
        // Replay may come long after the capture, and the lambda holds only the bare pointer, so
        // the event is looked up again before it is written.
        if (!live_event(event)) return static_cast<result_t>(kInvalidHandle);
        // On a capturing stream this runs only when the graph is launched, so until then a new
        // event still counts as unrecorded in cuEventElapsedTime. Each replay overwrites the time.
        event->recorded = true;
        event->when = std::chrono::steady_clock::now();
        return static_cast<result_t>(kSuccess);
      },
      "event record");
}

STANDIN_EXPORT result_t cuEventElapsedTime(float* milliseconds, event_t start, event_t end) {
  STANDIN_ENTER("cuEventElapsedTime");
  if (result_t r = require_context()) return r;
  if (milliseconds == nullptr) return kInvalidValue;
  if (!live_event(start) || !live_event(end) || !start->recorded || !end->recorded) {
    return kInvalidHandle;
  }
  // Scripted values replace the measured time, one per successful call: with 5 and 7 queued, two
  // calls return 5 and 7 and the third measures. Calls refused above use none up.
  if (!state().scripted_elapsed.empty()) {
    *milliseconds = state().scripted_elapsed.front();
    state().scripted_elapsed.pop_front();
    return kSuccess;
  }
  *milliseconds = std::chrono::duration<float, std::milli>(end->when - start->when).count();
  return kSuccess;
}

namespace {

result_t instantiate(graph_exec_t* exec, graph_t graph, graph_node_t* error_node, char* log,
                     std::size_t log_size) {
  if (result_t r = require_context()) return r;
  if (exec == nullptr) return kInvalidValue;
  if (state().graphs.count(graph) == 0) return kInvalidHandle;
  if (error_node != nullptr) *error_node = nullptr;
  if (log != nullptr && log_size > 0) log[0] = '\0';
  auto owned = std::make_unique<GraphExecObject>();
  // A copy, so the executable graph can still be launched after cuGraphDestroy has removed its
  // source.
  owned->nodes = graph->nodes;
  state().last_graph = graph->kinds;
  *exec = owned.get();
  state().execs[owned.get()] = std::move(owned);
  // Both entry points log this same name; the call counts, kept per symbol, tell them apart.
  log_line("cuGraphInstantiate " + std::to_string(graph->nodes.size()) + " nodes");
  return kSuccess;
}

}  // namespace

#ifndef STANDIN_OMIT_GRAPH_INSTANTIATE_V2
STANDIN_EXPORT result_t cuGraphInstantiate_v2(graph_exec_t* exec, graph_t graph,
                                              graph_node_t* error_node, char* log,
                                              std::size_t log_size) {
  STANDIN_ENTER("cuGraphInstantiate_v2");
  return instantiate(exec, graph, error_node, log, log_size);
}
#endif

STANDIN_EXPORT result_t cuGraphInstantiate(graph_exec_t* exec, graph_t graph,
                                           graph_node_t* error_node, char* log,
                                           std::size_t log_size) {
  STANDIN_ENTER("cuGraphInstantiate");
  return instantiate(exec, graph, error_node, log, log_size);
}

STANDIN_EXPORT result_t cuGraphLaunch(graph_exec_t exec, stream_t stream) {
  STANDIN_ENTER("cuGraphLaunch");
  log_line("cuGraphLaunch stream=" + stream_text(stream));
  if (result_t r = require_context()) return r;
  if (state().execs.count(exec) == 0 || !usable_stream(stream)) return kInvalidHandle;
  // On a capturing stream the whole launch is stored as a single node, which may be replayed after
  // this exec is destroyed, so the lambda carries its own copy of the nodes.
  const std::vector<Operation> nodes = exec->nodes;
  return submit(
      stream,
      [nodes](stream_t on, bool) {
        for (const Operation& node : nodes) {
          // The first failing node ends the replay: if the second of three fails, the first keeps
          // its effects and the third does not run.
          if (result_t r = node(on, true)) return r;
        }
        // The cast makes this return the same type as the one in the loop, as a lambda with a
        // deduced return type requires.
        return static_cast<result_t>(kSuccess);
      },
      "graph launch");
}

STANDIN_EXPORT result_t cuGraphDestroy(graph_t graph) {
  STANDIN_ENTER("cuGraphDestroy");
  if (result_t r = require_initialised()) return r;
  for (auto& [stream, owned] : state().streams) {
    // Erasing a graph that is still being filled would leave stream->capture dangling for the next
    // submit.
    if (stream->capture == graph) return kIllegalState;
  }
  if (state().graphs.erase(graph) == 0) return kInvalidHandle;
  return kSuccess;
}

STANDIN_EXPORT result_t cuGraphExecDestroy(graph_exec_t exec) {
  STANDIN_ENTER("cuGraphExecDestroy");
  if (result_t r = require_initialised()) return r;
  // Earlier launches are unaffected: they have already run, or were stored in a graph with their
  // own copy of the nodes.
  if (state().execs.erase(exec) == 0) return kInvalidHandle;
  return kSuccess;
}
