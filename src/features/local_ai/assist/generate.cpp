/*
 * Sends one prompt to the local model runtime over HTTP and turns the reply into plain text or a
 * displayable error. local_ai_generate first settles what is allowed: authorization, the installed
 * tier and tag, and the catalogue's feature list. It then sizes the prompt with the budget
 * helpers, posts it with one retry at most, and reads the answer through the JSON helpers. It
 * works on its own copy of the runtime state, whose shared part holds the locked record and the
 * quitting flag. Authorization is checked again around each attempt and before the answer is
 * handed out.
 */
#include "features/local_ai/assist/generate.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "features/local_ai/runtime/runtime_state.h"
#include "net/http_client.h"
#include "util/ids.h"
#include "util/text.h"

namespace tovemar::local_ai {

namespace {

// Fallback label for an install record that holds no model version. The return after the switch
// covers a value outside the three enumerators.
std::string_view tier_display_name(ModelTier tier) {
  switch (tier) {
    case ModelTier::Low: return "Gemma 4 E2B";
    case ModelTier::Standard: return "Gemma 4 E4B";
    case ModelTier::High: return "Gemma 4 26B";
  }
  return "Gemma 4 E2B";
}

// The retry is for a request that never reached the runtime. One the
// connection check held back is not sent again: the check has waited its
// bound already, and a second one would only double the wait.
bool worth_retrying(const net::HttpError& e) {
  return e.stage == net::HttpError::Stage::Send && !e.held_back_by_check &&
         (e.connect_failed || e.timed_out || e.send_failed);
}

// A non-object, a missing key and a non-string value all give nullopt, so callers can pass any
// parsed JSON, even a discarded parse result, without checking its type first.
std::optional<std::string> string_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Tries the known reply shapes in a fixed order and takes the first with visible text. A blank
// value does not end the search: {"response": " ", "message": {"content": "Hi"}} gives "Hi".
std::optional<std::string> answer_text(const nlohmann::json& reply) {
  const auto usable = [](std::optional<std::string> v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    auto t = text::trimmed(*v);
    if (t.empty()) return std::nullopt;
    return t;
  };
  if (auto t = usable(string_member(reply, "response"))) return t;
  if (reply.is_object()) {
    const auto m = reply.find("message");
    if (m != reply.end()) {
      if (auto t = usable(string_member(*m, "content"))) return t;
    }
  }
  for (const char* key : {"content", "output", "text", "output_text", "completion", "generated_text"}) {
    if (auto t = usable(string_member(reply, key))) return t;
  }
  return std::nullopt;
}

// Picks the most specific text available: the JSON "error" member, then the body cut to 180, then
// the bare HTTP status. A body that is not valid UTF-8 is dropped at once, because this text ends
// up in a message for the interface.
std::string failure_detail(const net::HttpResponse& response) {
  const auto http = "HTTP " + http_status_text(response.status);
  if (!text::is_valid_utf8(response.body)) return http;
  // With exceptions turned off, a body that is not JSON gives a discarded value. string_member
  // answers nullopt for it, and the raw body is used below.
  const auto json = nlohmann::json::parse(response.body, nullptr, false);
  if (auto e = string_member(json, "error")) return text::trimmed(*e);
  const auto trimmed = text::trimmed(response.body);
  return trimmed.empty() ? http : text::truncate_with_ellipsis(trimmed, 180);
}

// The shortest decimal of the single-precision value, so 0.15f goes out as
// 0.15 and not as the digits of its double widening.
double shortest_double(float v) {
  // The shortest form of a float is far below 32 characters, which leaves room for the terminator.
  // to_chars writes none itself, and strtod needs one.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace

// The order of the tests matters: a feature with a special action must be tested before its
// general line, or draft_reply would get the plain communications_ai budget. Only Low takes the
// smaller numbers; Standard and High share the larger ones. For draft_reply, Low gives 3200
// characters and num_predict 420, the others 4800 and 640. Unlisted pairs, such as
// workspace_ai_assistant with workspace_query, fall through to the last line.
LocalAiGenerationBudget local_ai_generation_budget(std::string_view feature, std::string_view action, ModelTier tier) {
  const bool low = tier == ModelTier::Low;
  const auto pick = [&](std::size_t l, std::size_t h, std::uint32_t pl, std::uint32_t ph, float t) {
    return LocalAiGenerationBudget{low ? l : h, low ? pl : ph, t};
  };
  if (feature == "note_review" && action == "review_note_draft") return pick(3200, 5200, 420, 640, 0.15f);
  if (feature == "meeting_assistant") return pick(3600, 5200, 420, 640, 0.2f);
  if (feature == "communications_ai" && action == "draft_reply") return pick(3200, 4800, 420, 640, 0.2f);
  if (feature == "communications_ai") return pick(3200, 4600, 360, 520, 0.2f);
  if (feature == "workspace_ai_assistant" && action == "ask_about_workspace") return pick(3200, 5200, 420, 640, 0.3f);
  if (feature == "workspace_ai_assistant" && action == "generate_weekly_update") {
    return pick(3600, 5400, 480, 720, 0.2f);
  }
  return pick(3000, 4400, 260, 360, 0.2f);
}

FittedPrompt fit_local_ai_prompt(std::string_view prompt, std::size_t limit) {
  const auto trimmed = text::trim(prompt);
  const auto count = text::count_chars(trimmed);
  if (count <= limit) return {std::string(trimmed), count};
  // The appended note comes on top of the limit and is not in prompt_chars, which counts only the
  // caller's own text. With a limit of 3600 and a prompt of 4000 characters, 3597 is reported. The
  // test on the limit keeps the unsigned subtraction from wrapping.
  return {text::truncate_with_ellipsis(trimmed, limit) + std::string(kPromptTruncatedNote), limit >= 3 ? limit - 3 : 0};
}

Result<LocalAiGeneration> local_ai_generate(const LocalAiRuntimeState& state, std::string_view feature,
                                            std::string_view action, std::string_view prompt,
                                            const LocalAiGenerateTiming& timing) {
  // The authorization obtained here is stored in the copy, so every later check concerns this one
  // operation and the caller's const state keeps its own value.
  LocalAiRuntimeState copy = state;
  copy.operation_authorization = TRY(guard_local_ai_enabled(copy, false));

  ModelTier tier{};
  std::string model_tag;
  std::string label;
  {
    // Tier, tag and label are copied out in one locked block, so they belong to the same record.
    // The lock is released before the catalogue fetch and the long exchange, which would otherwise
    // block other users of the record.
    auto guard = copy.shared->state.lock();
    if (!guard) return fail(std::string(kStateLockPoisoned));
    const auto& record = **guard;
    if (!record.installed_tier) return fail(std::string("Local AI is not installed yet."));
    if (!record.approved_upstream_tag) {
      return fail(std::string("Local AI does not have an approved upstream model yet."));
    }
    tier = *record.installed_tier;
    model_tag = *record.approved_upstream_tag;
    label = record.installed_model_version.value_or(std::string(tier_display_name(tier)));
  }

  const auto catalog = TRY(fetch_signed_model_catalogue(copy, false));
  const LocalAiModelCatalogEntry* entry = nullptr;
  // The first entry of the tier that is not deprecated decides. If it does not list the feature,
  // the request fails without trying later entries. The pointer stays valid because catalog lives
  // until the function returns.
  for (const auto& m : catalog.document.models) {
    if (m.tier == tier && !m.deprecated) {
      entry = &m;
      break;
    }
  }
  if (entry == nullptr || std::find(entry->supported_features.begin(), entry->supported_features.end(), feature) ==
                              entry->supported_features.end()) {
    return fail(std::string(kTierNotSupported));
  }

  const auto runtime = TRY(require_local_ai_operation_authorization(copy));
  const auto budget = local_ai_generation_budget(feature, action, tier);
  auto fitted = fit_local_ai_prompt(prompt, budget.prompt_char_limit);

  // "stream" is false because the code below parses the body as one JSON document. The system
  // prompt travels in its own field and is not counted against the prompt limit.
  nlohmann::json body = {{"model", model_tag},
                         {"system", kLocalAiSystemPrompt},
                         {"prompt", fitted.text},
                         {"stream", false},
                         {"keep_alive", "30m"},
                         {"options", {{"temperature", shortest_double(budget.temperature)}, {"num_predict", budget.num_predict}}}};
  net::HttpRequest request;
  request.method = "POST";
  request.url = runtime.base_url + "/api/generate";
  request.headers.push_back({"Content-Type", "application/json"});
  // The replace handler swaps invalid UTF-8 for the replacement character. The default handler
  // would throw from dump, and nothing here catches that.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.timeout = timing.timeout;
  // A redirect would carry the exchange to an address other than the runtime's, so none is
  // followed.
  request.max_redirects = 0;
  request.abort = &copy.shared->quitting;
  // Each attempt is a connection of its own: our runtime may have ended or
  // closed its listener meanwhile and another program taken its port, which
  // must never see the prompt.
  send_only_to_own_runtime(copy, request);

  std::optional<net::HttpResponse> response;
  // The loop is left only with a response set or by returning: a failed second pass cannot
  // continue, so response can be dereferenced afterwards.
  for (int attempt = 0; attempt < 2; ++attempt) {
    TRY_VOID(local_ai_authorization_missing_error(copy));
    if (copy.shared->quitting.load()) return fail(std::string(kOperationCanceled));
    auto sent = net::send(request);
    if (sent) {
      response = std::move(*sent);
      break;
    }
    // Quitting aborts the send through request.abort, which shows up as a failed exchange. Testing
    // the flag before the error reports it as canceled and prevents a retry.
    if (copy.shared->quitting.load()) return fail(std::string(kOperationCanceled));
    // A cancel meanwhile stopped the runtime under the request: it ended as
    // canceled, whatever the broken exchange says.
    TRY_VOID(local_ai_authorization_missing_error(copy));
    if (sent.error().refused_by_check) return fail(sent.error().causes.front());
    if (attempt == 0 && worth_retrying(sent.error())) {
      copy.sleep(timing.retry_pause);
      continue;
    }
    return fail("Local AI generate request failed: " + sent.error().without_url().text());
  }

  if (response->status < 200 || response->status > 299) {
    return fail(std::string(kGenerationFailedPrefix) + failure_detail(*response));
  }
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(response->body);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("Local AI generate response parse failed: ") + e.what());
  }
  // A success status does not settle it: a reply carrying an "error" string is still treated as a
  // failed generation.
  if (auto e = string_member(reply, "error")) return fail(std::string(kGenerationFailedPrefix) + *e);
  auto answer = answer_text(reply);
  if (!answer) {
    const auto reason = string_member(reply, "done_reason");
    // "length" gets its own message because the user can act on it. An absent reason compares
    // unequal and is reported as "unknown" below.
    if (reason == "length") {
      return fail(std::string(
          "Local AI started an answer but the installed model tier ran out of output room. Try a shorter request "
          "or a higher Local AI tier."));
    }
    return fail("Local AI did not return usable text for this request. Done reason: " + reason.value_or("unknown") +
                ".");
  }
  // The operation may have been canceled while the reply was on its way; its answer is then
  // discarded.
  TRY_VOID(local_ai_authorization_missing_error(copy));
  return LocalAiGeneration{std::move(*answer), std::move(label), fitted.prompt_chars, budget.prompt_char_limit};
}

LocalAiResponseMeta local_ai_response_meta(std::string_view action, std::string_view model) {
  return LocalAiResponseMeta{"local", std::string(model), std::string(action) + "-" + ids::new_uuid_v4(),
                             std::string(action)};
}

}  // namespace tovemar::local_ai
