/*
 * Posts bodies through the endpoint's test control and compares the full replies, headers
 * included. The fixture starts the dispatcher with a catch-all, an echoing and a throwing handler,
 * and stops it after each test, which also empties the static handler list. The start tests stand
 * outside the fixture because they need a failed start and an empty list. The last test calls
 * makeParseable directly and holds it against a plain loop that applies the cutting rule step by
 * step.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "api/cgi/CGI_Handler.h"
#include "api/cgi/CGI_MethodHandler.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/ovhttp/ovhttp_control.h"

namespace {

using namespace scw;

const std::set<std::string> versions = {"1.0", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6"};
const std::string head = "Content-Type: application/json\r\nStatus: 200 OK\r\n\r\n";
// A body that never parses has no head to echo, so the reply carries the highest supported
// version, an empty context and a fixed method text.
const std::string notJson =
    head +
    R"({"apiVersion": "1.6", "context": "", "method": "Unsupported method", "error": {"code": "2001", "message": "The configuration was not formatted correctly, i.e. does not follow json-scheme"}})";

// Answers "getData" with the body it was handed.
class EchoHandler : public CGI_MethodHandler {
 public:
  EchoHandler() : CGI_MethodHandler("getData", versions) {}
  std::string handle(const std::string& request) override {
    const CGI_ParsedRequest parsed = parseRequest(request);
    // Echoing the request shows exactly which part of the body makeParseable passed on.
    Json::Ptr data(json_pack("{s:s}", "body", request.c_str()), &Json::decref);
    return dataReply(parsed, Json::dumpToString(data));
  }
};

class ThrowingHandler : public CGI_MethodHandler {
 public:
  // Both kinds answer to "explode"; the flag chooses between a std::exception and a plain int,
  // which only a catch-all clause stops.
  explicit ThrowingHandler(bool standard) : CGI_MethodHandler("explode", versions), standard_(standard) {}
  std::string handle(const std::string&) override {
    if (standard_) throw std::runtime_error("boom");
    throw 42;
  }

 private:
  bool standard_;
};

// Runs the default GLib context until the endpoint's disposal has run.
void drainDefaultContext() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

class CgiDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each insertion goes to the front, so the catch-all must be inserted first to be asked last;
    // inserted later, it would take "getData" and "explode" as well.
    CGI_Handler::insertMethodHandlerFront(std::make_shared<CGI_MethodHandlerUnsupportedMethod>(versions));
    CGI_Handler::insertMethodHandlerFront(std::make_shared<EchoHandler>());
    CGI_Handler::insertMethodHandlerFront(std::make_shared<ThrowingHandler>(true));
    ASSERT_TRUE(CGI_Handler::start(versions));
  }
  void TearDown() override {
    CGI_Handler::stop();
    drainDefaultContext();
  }

  // The substitute text keeps a missing endpoint apart from an endpoint that wrote nothing.
  static std::string post(const std::string& body) { return ovhttp::postForTest(body).value_or("<no endpoint>"); }

  ovk::testing::TempDeviceRoot root_;
};

TEST_F(CgiDispatch, AnswersEveryBodyInTheEnvelope) {
  struct Case {
    const char* name;
    std::string body;
    std::string reply;
  };
  const std::string echoed = R"({"apiVersion":"1.2","context":"c","method":"getData"})";
  // The first four bodies differ only in their ends: letters or a brace after the object stop it
  // from parsing and are cut off, while trailing blanks are valid JSON and reach the handler
  // uncut. The array parses too, so it gets "2005" with an empty head, not "2001". Version 1.2 is
  // answered as 1.6, its highest match, while "2.0" and "x" match nothing and leave apiVersion
  // empty.
  const Case cases[] = {
      {"whole body", echoed,
       head + R"({"apiVersion": "1.6", "context": "c", "method": "getData", "data": {"body": "{\"apiVersion\":\"1.2\",\"context\":\"c\",\"method\":\"getData\"}"}})"},
      {"text after the object", echoed + "xyz",
       head + R"({"apiVersion": "1.6", "context": "c", "method": "getData", "data": {"body": "{\"apiVersion\":\"1.2\",\"context\":\"c\",\"method\":\"getData\"}"}})"},
      {"one brace too many", echoed + "}",
       head + R"({"apiVersion": "1.6", "context": "c", "method": "getData", "data": {"body": "{\"apiVersion\":\"1.2\",\"context\":\"c\",\"method\":\"getData\"}"}})"},
      {"trailing blanks parse", echoed + " \n",
       head + R"({"apiVersion": "1.6", "context": "c", "method": "getData", "data": {"body": "{\"apiVersion\":\"1.2\",\"context\":\"c\",\"method\":\"getData\"} \n"}})"},
      {"no brace", "abc", notJson},
      {"empty", "", notJson},
      {"single brace", "}", notJson},
      {"unclosed string", R"({"method":"}")", notJson},
      {"array", "[1, 2]",
       head + R"({"apiVersion": "", "context": "", "method": "", "error": {"code": "2005", "message": "The requested CGI method was not found"}})"},
      {"no method", R"({"apiVersion":"1.2","context":"c"})",
       head + R"({"apiVersion": "1.6", "context": "c", "method": "", "error": {"code": "2005", "message": "The requested CGI method was not found"}})"},
      {"method not a string", R"({"apiVersion":"1.2","context":"c","method":7})",
       head + R"({"apiVersion": "1.6", "context": "c", "method": "", "error": {"code": "2005", "message": "The requested CGI method was not found"}})"},
      {"case differs", R"({"apiVersion":"1.2","context":"c","method":"GetData"})",
       head + R"({"apiVersion": "1.6", "context": "c", "method": "GetData", "error": {"code": "2005", "message": "The requested CGI method was not found"}})"},
      {"trailing blank in the name", R"({"apiVersion":"1.2","context":"c","method":"getData "})",
       head + R"({"apiVersion": "1.6", "context": "c", "method": "getData ", "error": {"code": "2005", "message": "The requested CGI method was not found"}})"},
      {"unknown method, major 2", R"({"apiVersion":"2.0","context":"c","method":"nope"})",
       head + R"({"apiVersion": "", "context": "c", "method": "nope", "error": {"code": "2005", "message": "The requested CGI method was not found"}})"},
      {"unknown method, unreadable version", R"({"apiVersion":"x","context":"c","method":"nope"})",
       head + R"({"apiVersion": "", "context": "c", "method": "nope", "error": {"code": "2005", "message": "The requested CGI method was not found"}})"},
      {"escaping standard exception", R"({"apiVersion":"1.3","context":"c","method":"explode"})",
       head + R"({"apiVersion": "1.6", "context": "c", "method": "explode", "error": {"code": "1000", "message": "An error occurred inside the application."}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(post(c.body), c.reply) << c.name;
}

TEST_F(CgiDispatch, AnExceptionOfNoStandardTypeIsAnsweredAndTheNextRequestStillWorks) {
  // Goes in front of the fixture's handler for the same method, so this one is chosen.
  CGI_Handler::insertMethodHandlerFront(std::make_shared<ThrowingHandler>(false));
  // Major 3 has no match, so the exception branch falls back to the highest version overall, 1.6,
  // where the "2005" reply would leave it empty.
  EXPECT_EQ(post(R"({"apiVersion":"3.0","context":"k","method":"explode"})"),
            head + R"({"apiVersion": "1.6", "context": "k", "method": "explode", "error": {"code": "1000", "message": "An error occurred inside the application."}})");
  EXPECT_NE(post(R"({"apiVersion":"1.0","context":"k","method":"getData"})").find(R"("data": {"body")"),
            std::string::npos);
}

TEST_F(CgiDispatch, ASecondStartIsRefused) {
  ovk::log::CaptureForTest log;
  // The refusal comes before the version handler is replaced, so the running endpoint keeps its
  // versions.
  EXPECT_FALSE(CGI_Handler::start(versions));
  EXPECT_TRUE(log.contains(LOG_WARNING, "The CGI is already started\n"));
  EXPECT_NE(post("abc"), "<no endpoint>");
}

TEST(CgiStart, ABadVersionTextRegistersNoEndpointAndStopEmptiesTheList) {
  ovk::testing::TempDeviceRoot root;
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CGI_MethodHandlerUnsupportedMethod>(versions));
  // "1.x" fails the version check, so start returns before it makes an endpoint. The inserted
  // handler stays in the list, since only stop clears it.
  EXPECT_FALSE(CGI_Handler::start({"1.0", "1.x"}));
  EXPECT_FALSE(ovhttp::postForTest("abc").has_value());
  // The failed start left an empty, valid version handler: a later start works.
  ASSERT_TRUE(CGI_Handler::start(versions));
  // "[]" parses but names no method; the "2005" shows that the handler inserted before the failed
  // start is still there.
  EXPECT_NE(ovhttp::postForTest("[]").value_or("").find("2005"), std::string::npos);
  CGI_Handler::stop();
  EXPECT_FALSE(ovhttp::postForTest("abc").has_value());
  // Without any handler the callback writes nothing.
  ASSERT_TRUE(CGI_Handler::start(versions));
  // An empty string means the endpoint was reached and wrote nothing; a missing value would mean
  // there was no endpoint.
  EXPECT_EQ(ovhttp::postForTest("[]"), std::string());
  CGI_Handler::stop();
  drainDefaultContext();
}

// The cutting rule as written: cut after the last "}" before the final
// character until the text parses.
std::string literalCut(std::string body) {
  while (!Json::decode(body.c_str())) {
    // A text this short has no character before its last one, and size() - 2 would wrap around for
    // it.
    if (body.size() < 2) return {};
    const size_t brace = body.rfind('}', body.size() - 2);
    if (brace == std::string::npos) return {};
    // Each pass leaves a shorter text, so the loop ends. "{}}" is cut to "{}", which parses. An
    // object left open after the string "}" is cut inside that string, finds no earlier brace and
    // gives an empty result.
    body.resize(brace + 1);
  }
  return body;
}

// makeParseable finds its cut with one parse of the first JSON value, while literalCut parses
// again after each cut; the two must agree on every body here.
TEST(CgiBodyCutting, EqualsTheLiteralRuleOnTablesAndGeneratedBodies) {
  const std::string bodies[] = {
      "", "}", "}}", "{}", "{}}", " {} x", "{} {}", "[]", "[]}", "[{}]x", "[{}", "{\"a\":\"}\"}xyz",
      "{\"a\":\"}\"", "{\"a\":{\"b\":1}}}}", "{\"a\":{\"b\":1}", "\t{\"a\":[1,{}]}\n}", "{\"a\":1}\n", "x{}",
      "{\"a\":\"\\\"}\"}}", "{\"a\":1,}", "{\"a\":1}]", "\"s\"}", "1}", "null", "{\"a\":1}ü}",
  };
  for (const std::string& body : bodies) EXPECT_EQ(CGI_Handler::makeParseable(body), literalCut(body)) << body;

  // The fixed seed repeats the same engine sequence on each run, so a mismatch can be reproduced.
  std::mt19937 random(7);
  const std::string pieces[] = {"{", "}", "[", "]", "\"", "\"}\"", ":", ",", " ", "\n", "\"k\":", "1", "x", "{}",
                                "{\"a\":1}", "[{}]", "\\"};
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 14);
  for (int i = 0; i < 20000; ++i) {
    std::string body;
    // Pieces alone seldom form an object, so every third body starts from a complete one. Its "}"
    // inside a string and its nested object offer cuts that must not be taken.
    if (i % 3 == 0) body = "{\"apiVersion\":\"1.2\",\"method\":\"m\",\"p\":[1,{\"q\":\"}\"}]}";
    // The length is drawn once per body; zero pieces leave the body empty, or the complete object
    // untouched.
    for (int n = length(random); n > 0; --n) body += pieces[pick(random)];
    ASSERT_EQ(CGI_Handler::makeParseable(body), literalCut(body)) << body;
  }
}

}  // namespace
