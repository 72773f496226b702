// Local generation: one prompt to the model the local runtime serves, with
// the budget of the feature, action and installed tier; and the response
// meta every assistance answer carries.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "features/local_ai/assist/assist_records.h"
#include "features/local_ai/runtime/records.h"
#include "util/result.h"

namespace tovemar::local_ai {

class LocalAiRuntimeState;

inline constexpr std::string_view kLocalAiSystemPrompt =
    "You are Tovemar Local AI. Respect workspace boundaries, avoid inventing unavailable data, and keep answers "
    "concise. Never claim to create or send anything automatically. When the user asks for a weekly update, note "
    "review, draft, or summary, provide the best useful draft you can from the visible context instead of refusing.";
inline constexpr std::string_view kTierNotSupported = "The installed Local AI tier does not support this request.";
inline constexpr std::string_view kGenerationFailedPrefix =
    "settings.localAi.error.generationFailed: Local AI is installed but generation failed. ";
inline constexpr std::string_view kPromptTruncatedNote =
    "\n\n[Local AI note: the request context was truncated to fit the installed local model tier.]";

struct LocalAiGenerationBudget {
  std::size_t prompt_char_limit = 0;
  std::uint32_t num_predict = 0;
  float temperature = 0;
};
LocalAiGenerationBudget local_ai_generation_budget(std::string_view feature, std::string_view action, ModelTier tier);

struct FittedPrompt {
  std::string text;
  std::size_t prompt_chars = 0;
};
// The trimmed prompt, or its head and the truncation note when it is longer
// than the limit.
FittedPrompt fit_local_ai_prompt(std::string_view prompt, std::size_t limit);

struct LocalAiGeneration {
  std::string text;
  std::string model;
  std::size_t prompt_chars = 0;
  std::size_t prompt_char_limit = 0;
};

// How long one exchange may take and the pause before the one retry.
struct LocalAiGenerateTiming {
  std::chrono::milliseconds timeout{120000};
  std::chrono::milliseconds retry_pause{500};
};

// Blocks for the whole exchange; the error text goes to the interface as is.
Result<LocalAiGeneration> local_ai_generate(const LocalAiRuntimeState& state, std::string_view feature,
                                            std::string_view action, std::string_view prompt,
                                            const LocalAiGenerateTiming& timing = {});

LocalAiResponseMeta local_ai_response_meta(std::string_view action, std::string_view model);

}  // namespace tovemar::local_ai
