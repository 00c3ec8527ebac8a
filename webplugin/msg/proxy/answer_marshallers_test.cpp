#include "webplugin/msg/proxy/answer_marshallers.h"
#include <gtest/gtest.h>
namespace {
TEST(AnswerMarshallers, Placeholder) {}
}  // namespace
