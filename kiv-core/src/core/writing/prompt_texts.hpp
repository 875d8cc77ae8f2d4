/*
 * Declares the fixed model texts as constants defined elsewhere, so every including file shares
 * one definition and need not be recompiled when a wording changes. prompt_texts_test.cpp records
 * the byte length and SHA-256 of each constant, so an edited text also needs its row there
 * renewed.
 */
#pragma once
// The fixed texts the text model receives, word for word.
#include <string_view>

namespace kiv::prompt_text {

// `extern` matters on each of these lines: a namespace-scope const has internal linkage by
// default, and without the keyword every including file would get its own empty view.
extern const std::string_view kIntentText;
extern const std::string_view kSemanticRules;
extern const std::string_view kCompletionOffClause;
extern const std::string_view kNumberedClause;
extern const std::string_view kParagraphClause;
extern const std::string_view kSceneHeading;
extern const std::string_view kFidelityTail;
extern const std::string_view kMessageTemplate;
extern const std::string_view kActionsTemplate;
extern const std::string_view kPlanTemplate;
extern const std::string_view kTechnicalRecordTemplate;
extern const std::string_view kDocumentTemplate;
extern const std::string_view kActionsExampleNumbered;
extern const std::string_view kActionsExampleParagraph;
extern const std::string_view kPlanExampleNumbered;
extern const std::string_view kPlanExampleParagraph;
extern const std::string_view kDictionaryHeader;
extern const std::string_view kTranslationFirst;
extern const std::string_view kTranslationSecond;
extern const std::string_view kTranslationThird;
extern const std::string_view kSelectionTranslationLead;
extern const std::string_view kSelectionTranslationTail;
extern const std::string_view kCompletionHeading;
extern const std::string_view kCompletionOnClause;
extern const std::string_view kOutputContract;
extern const std::string_view kSingleParagraphText;
extern const std::string_view kLayoutJoiner;
extern const std::string_view kDefaultParagraphText;
extern const std::string_view kEntityContract;
extern const std::string_view kPreferenceContract;
extern const std::string_view kCompactRules;
extern const std::string_view kCompactSingleParagraphHint;
extern const std::string_view kCompactEntityHint;
extern const std::string_view kCompactPreferenceHint;
extern const std::string_view kTranslationTargetPrefix;
// JSON, not plain wording. input_policy() parses it and throws unless it is an object with the
// string members scope_system and selection_system.
extern const std::string_view kInputPolicyDocument;

}  // namespace kiv::prompt_text
