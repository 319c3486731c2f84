// Bodies of the batch operations of IPanel: recording on the caller's side,
// one engine-stat exchange at finish, and decode on the receiving side.
#include "batch_codec.h"
#include "vexa/panel/ipanel.h"

namespace vexa::panel {
namespace {

using Context = IPanel::tagBatchContext;
using Output = Context::tagOutput;
using batch::tagAnswer;
using batch::tagOperation;

// Depth of batch decoding on this thread. A batch key met while one is being
// carried out is a nested batch and is refused; this also ends the loop of a
// panel whose own operations would send batches to itself.
thread_local int t_decode_depth = 0;

// Counts one level of decoding for as long as it lives. The destructor undoes the count on every
// way out, exceptions included, so a failed decode cannot leave this thread refusing later
// batches.
class DecodeScope {
 public:
  DecodeScope() { ++t_decode_depth; }
  ~DecodeScope() { --t_decode_depth; }
  DecodeScope(const DecodeScope&) = delete;
  DecodeScope& operator=(const DecodeScope&) = delete;
};

// Opens ctx for up to count operations, discarding whatever it held. A count of 256 passes; 257
// leaves the context broken, so that later records are refused and the finish returns -1 even if
// the caller ignores this return.
int start(Context& ctx, Context::eKind kind, unsigned int count) {
  ctx = Context{};
  ctx.kind = kind;
  ctx.announced = count;
  if (count > batch::kMaxOperations) {
    ctx.broken = true;
    return -1;
  }
  return 0;
}

// One refused operation spoils the whole batch, since a broken context is not sent. The refused
// output is not in ctx.outputs, where set_results would find it, so its result is set here.
int refuse(Context& ctx, const Output& output) {
  ctx.broken = true;
  if (output.result != nullptr) *output.result = -1;
  return -1;
}

// Validates an operation, appends its text to ctx.request and remembers where its answer goes.
// Output holds pointers to the caller's variables, which therefore must stay alive until the
// finish.
int record(Context& ctx, const tagOperation& operation, Output output) {
  const batch::tagShape* shape = batch::find_shape(operation.slot);
  if (ctx.kind == Context::eKind::none || ctx.broken || shape == nullptr) {
    return refuse(ctx, output);
  }
  // A rewrite batch returns one code and no answers, so operations with a result are refused
  // there; an acquire batch takes either sort. With 3 announced, a fourth record is refused.
  if ((ctx.kind == Context::eKind::rewrite && shape->answers) || ctx.recorded >= ctx.announced) {
    return refuse(ctx, output);
  }
  // encode_request will add the 11-byte header, a kind character and the count token (at most 5
  // bytes, "i256;"), which the 13 covers. The longest body accepted is thus 1048576 - 11 - 13 =
  // 1048552 bytes.
  if (!batch::encode_operation(operation, ctx.request) ||
      ctx.request.size() + batch::kRequestHeader.size() + 13 > batch::kMaxBytes) {
    return refuse(ctx, output);
  }
  output.slot = operation.slot;
  // Pushed even when the operation delivers nothing to the caller, because answer i is later
  // matched to outputs[i].
  ctx.outputs.push_back(output);
  ++ctx.recorded;
  return 0;
}

Output answer_to(int& result) {
  Output output;
  output.result = &result;
  return output;
}

void set_results(const Context& ctx, int code) {
  for (const Output& output : ctx.outputs) {
    if (output.result != nullptr) *output.result = code;
  }
}

void fill(const Output& output, const tagAnswer& answer) {
  if (output.result != nullptr) *output.result = answer.result;
  if (output.text != nullptr) *output.text = answer.text;
  int* const numbers[] = {output.x, output.y, output.width, output.height};
  for (int i = 0; i < 4; ++i) {
    if (numbers[i] != nullptr) *numbers[i] = answer.numbers[i];
  }
}

// Takes the batch out of ctx, leaving ctx closed, so that a context can be
// reused after any finish.
bool take(Context& ctx, Context::eKind kind, Context& taken) {
  taken = std::move(ctx);
  // Moving only copies plain members such as kind, so without this reset ctx would still look
  // open.
  ctx = Context{};
  if (taken.kind == kind && !taken.broken) return true;
  set_results(taken, -1);
  return false;
}

// Indexes text and number without checks. That relies on decode_request, which pushes exactly the
// arguments of the slot's shape: "ssb" for kHighlightCustomKey gives text[0], text[1] and
// number[0]. A slot without a case here keeps the default result -1.
tagAnswer run_window(IPanel& panel, const tagOperation& op) {
  tagAnswer answer;
  const auto& text = op.texts;
  const auto& number = op.numbers;
  switch (op.slot) {
    case batch::kShow:
      answer.result = panel.show(text[0]);
      break;
    case batch::kHide:
      answer.result = panel.hide(text[0]);
      break;
    case batch::kPage:
      answer.result = panel.page(text[0], text[1]);
      break;
    case batch::kMove:
      answer.result = panel.move(text[0], number[0], number[1]);
      break;
    case batch::kSkin:
      answer.result = panel.skin(text[0]);
      break;
    case batch::kMode:
      answer.result = panel.mode(text[0], text[1]);
      break;
    case batch::kResize:
      answer.result = panel.resize(text[0], number[0], number[1]);
      break;
    case batch::kHighlightCustomKey:
      answer.result = panel.highlight_custom_key(text[0], text[1], number[0] != 0);
      break;
    case batch::kCheckWindowVirtual:
      answer.result = panel.check_window_virtual();
      break;
    case batch::kCheckWindowShown:
      answer.result = panel.check_window_shown(text[0]);
      break;
    case batch::kAcquireWindowPage:
      answer.result = panel.acquire_window_page(text[0], answer.text);
      break;
    case batch::kAcquireWindowRect: {
      int* n = answer.numbers;
      answer.result = panel.acquire_window_rect(text[0], n[0], n[1], n[2], n[3]);
      break;
    }
    case batch::kAcquireWorkarea: {
      int* n = answer.numbers;
      answer.result = panel.acquire_workarea(n[0], n[1], n[2], n[3]);
      break;
    }
    default:
      break;
  }
  return answer;
}

// Carries out one decoded operation through the panel's ordinary calls. A new slot needs a case
// here or in run_window as well as a row in kShapes.
tagAnswer run(IPanel& panel, const tagOperation& op) {
  tagAnswer answer;
  const auto& text = op.texts;
  const auto& number = op.numbers;
  switch (op.slot) {
    case batch::kAcquireEngineStat:
      answer.result = panel.acquire_engine_stat(text[0], answer.text);
      return answer;
    case batch::kRewriteEngineStat:
      answer.result = panel.rewrite_engine_stat(text[0], text[1], number[0] != 0);
      return answer;
    case batch::kKeyDown:
      answer.result = panel.key_down(number[0]);
      return answer;
    case batch::kKeyUp:
      answer.result = panel.key_up(number[0]);
      return answer;
    case batch::kTouchDown:
      answer.result = panel.touch_down(text[0], number[0], number[1]);
      return answer;
    case batch::kTouchUp:
      answer.result = panel.touch_up(text[0], number[0], number[1]);
      return answer;
    case batch::kTouchMove:
      answer.result = panel.touch_move(text[0], number[0], number[1]);
      return answer;
    default:
      return run_window(panel, op);
  }
}

}  // namespace

int IPanel::show_batch(tagBatchContext& ctx, const std::string& name) {
  // No output is passed, so the caller does not get the result of show() itself. In a rewrite
  // batch a negative one can still come back as the return of the whole batch.
  return record(ctx, {batch::kShow, {name}, {}}, {});
}

int IPanel::hide_batch(tagBatchContext& ctx, const std::string& name) {
  return record(ctx, {batch::kHide, {name}, {}}, {});
}

int IPanel::page_batch(tagBatchContext& ctx, const std::string& name, const std::string& page) {
  return record(ctx, {batch::kPage, {name, page}, {}}, {});
}

int IPanel::move_batch(tagBatchContext& ctx, const std::string& name, int x, int y) {
  return record(ctx, {batch::kMove, {name}, {x, y}}, {});
}

int IPanel::skin_batch(tagBatchContext& ctx, const std::string& skin) {
  return record(ctx, {batch::kSkin, {skin}, {}}, {});
}

int IPanel::mode_batch(tagBatchContext& ctx, const std::string& mode, const std::string& language) {
  return record(ctx, {batch::kMode, {mode, language}, {}}, {});
}

int IPanel::resize_batch(tagBatchContext& ctx, const std::string& name, int width, int height) {
  return record(ctx, {batch::kResize, {name}, {width, height}}, {});
}

int IPanel::highlight_custom_key_batch(tagBatchContext& ctx, const std::string& name,
                                       const std::string& key, bool on) {
  return record(ctx, {batch::kHighlightCustomKey, {name, key}, {on ? 1 : 0}}, {});
}

int IPanel::check_window_virtual_batch(tagBatchContext& ctx, int& result) {
  return record(ctx, {batch::kCheckWindowVirtual, {}, {}}, answer_to(result));
}

int IPanel::check_window_shown_batch(tagBatchContext& ctx, const std::string& name, int& result) {
  return record(ctx, {batch::kCheckWindowShown, {name}, {}}, answer_to(result));
}

int IPanel::acquire_engine_stat_batch_start(tagBatchContext& ctx, unsigned int count) {
  return start(ctx, tagBatchContext::eKind::acquire, count);
}

// Neither value nor result is written before the finish, unless the operation is refused, which
// sets result to -1 at once.
int IPanel::acquire_engine_stat_batch(tagBatchContext& ctx, const std::string& key,
                                      std::string& value, int& result) {
  Output output = answer_to(result);
  output.text = &value;
  return record(ctx, {batch::kAcquireEngineStat, {key}, {}}, output);
}

// Sends the recorded operations as one acquire_engine_stat call and hands the answers out. An
// empty batch returns 0 without a call. A 0 says only that the exchange worked; the outcome of an
// operation is in its own result.
int IPanel::acquire_engine_stat_batch_finish(tagBatchContext& ctx) {
  tagBatchContext taken;
  if (!take(ctx, tagBatchContext::eKind::acquire, taken)) return -1;
  if (taken.recorded == 0) return 0;
  const std::string key =
      batch::encode_request(batch::eKind::acquire, taken.recorded, taken.request);
  std::string value;
  const int ret = acquire_engine_stat(key, value);
  if (ret != 0) {
    // A return of -2, for example, becomes the result of every recorded operation that has one;
    // texts and numbers keep their old values.
    set_results(taken, ret);
    return ret;
  }
  // Answers carry no slots, so the recorded order is what tells the decoder which shape comes
  // next.
  std::vector<int> slots;
  for (const Output& output : taken.outputs) slots.push_back(output.slot);
  std::vector<tagAnswer> answers;
  if (batch::decode_answers(value, slots, answers) != 0) {
    set_results(taken, -1);
    return -1;
  }
  // Reached only when the whole text decoded, so a damaged answer cannot fill some outputs and not
  // others.
  for (size_t i = 0; i < answers.size(); ++i) fill(taken.outputs[i], answers[i]);
  return 0;
}

// Returns 0 for an ordinary key, which is left to the caller, 1 when a batch was carried out and
// value holds its answers, and -1 when it was refused or its answers could not be encoded.
// acquire_engine_stat_batch_finish takes any nonzero return of acquire_engine_stat as failure, so
// the 1 must not be passed on as that return.
int IPanel::acquire_engine_stat_batch_decode(const std::string& key, std::string& value) {
  if (!batch::is_batch_key(key)) return 0;
  std::vector<tagOperation> operations;
  // The request is parsed to its end before anything runs, so a malformed one has no effect on the
  // panel.
  if (t_decode_depth > 0 || batch::decode_request(key, batch::eKind::acquire, operations) != 0) {
    return -1;
  }
  // Must come after the depth test, which would otherwise see this very batch as nested.
  DecodeScope scope;
  std::vector<int> slots;
  std::vector<tagAnswer> answers;
  for (const tagOperation& operation : operations) {
    slots.push_back(operation.slot);
    answers.push_back(run(*this, operation));
  }
  std::string out;
  // By now the operations have been carried out; a -1 here means that their answers are lost, not
  // that nothing happened.
  if (!batch::encode_answers(slots, std::move(answers), out)) return -1;
  value = std::move(out);
  return 1;
}

int IPanel::rewrite_engine_stat_batch_start(tagBatchContext& ctx, unsigned int count) {
  return start(ctx, tagBatchContext::eKind::rewrite, count);
}

int IPanel::rewrite_engine_stat_batch(tagBatchContext& ctx, const std::string& key,
                                      const std::string& value, bool replace) {
  return record(ctx, {batch::kRewriteEngineStat, {key, value}, {replace ? 1 : 0}}, {});
}

// replace goes with the outer rewrite_engine_stat call only; each recorded rewrite carries its own
// flag, and the decoder uses that one.
int IPanel::rewrite_engine_stat_batch_finish(tagBatchContext& ctx, bool replace) {
  tagBatchContext taken;
  if (!take(ctx, tagBatchContext::eKind::rewrite, taken)) return -1;
  if (taken.recorded == 0) return 0;
  return rewrite_engine_stat(
      batch::encode_request(batch::eKind::rewrite, taken.recorded, taken.request), "", replace);
}

int IPanel::rewrite_engine_stat_batch_decode(const std::string& key, const std::string& value,
                                             bool /*replace*/) {
  if (!batch::is_batch_key(key)) return 0;
  std::vector<tagOperation> operations;
  if (t_decode_depth > 0 || !value.empty() ||
      batch::decode_request(key, batch::eKind::rewrite, operations) != 0) {
    return -1;
  }
  DecodeScope scope;
  int first_failure = 0;
  for (const tagOperation& operation : operations) {
    const int result = run(*this, operation).result;
    // Later operations still run after a failure, and the first negative code is returned: results
    // 0, -3, -1 give -3. Zero and positive results count as success, so 0, 2 gives 1.
    if (result < 0 && first_failure == 0) first_failure = result;
  }
  return first_failure < 0 ? first_failure : 1;
}

int IPanel::acquire_window_page_batch(tagBatchContext& ctx, const std::string& name,
                                      std::string& page, int& result) {
  Output output = answer_to(result);
  output.text = &page;
  return record(ctx, {batch::kAcquireWindowPage, {name}, {}}, output);
}

int IPanel::acquire_window_rect_batch(tagBatchContext& ctx, const std::string& name, int& x, int& y,
                                      int& width, int& height, int& result) {
  Output output = answer_to(result);
  output.x = &x, output.y = &y, output.width = &width, output.height = &height;
  return record(ctx, {batch::kAcquireWindowRect, {name}, {}}, output);
}

int IPanel::acquire_workarea_batch(tagBatchContext& ctx, int& x, int& y, int& width, int& height,
                                   int& result) {
  Output output = answer_to(result);
  output.x = &x, output.y = &y, output.width = &width, output.height = &height;
  return record(ctx, {batch::kAcquireWorkarea, {}, {}}, output);
}

int IPanel::key_down_batch(tagBatchContext& ctx, int vkey) {
  // A nonnegative result of key_down is not passed back; in a rewrite batch it merges into the 1
  // of the decoder.
  return record(ctx, {batch::kKeyDown, {}, {vkey}}, {});
}

int IPanel::key_up_batch(tagBatchContext& ctx, int vkey) {
  return record(ctx, {batch::kKeyUp, {}, {vkey}}, {});
}

int IPanel::touch_down_batch(tagBatchContext& ctx, const std::string& name, int x, int y) {
  return record(ctx, {batch::kTouchDown, {name}, {x, y}}, {});
}

int IPanel::touch_up_batch(tagBatchContext& ctx, const std::string& name, int x, int y) {
  return record(ctx, {batch::kTouchUp, {name}, {x, y}}, {});
}

int IPanel::touch_move_batch(tagBatchContext& ctx, const std::string& name, int x, int y) {
  return record(ctx, {batch::kTouchMove, {name}, {x, y}}, {});
}

}  // namespace vexa::panel
