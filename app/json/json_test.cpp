/*
 * Checks the Json helpers and JsonNode against jansson itself, mostly with tables of cases run in
 * a loop. Reference counts are read straight from the values, so ownership is checked as a number
 * and not just by the absence of a crash. The type checks of JsonNode go through readAs, which
 * turns a value or an exception into one text that a table can hold. The file tests write to a
 * temporary device root and load by system path.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/status/CGI_Exception.h"
#include "app/json/Json.h"
#include "app/json/JsonNode.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

using namespace scw;

namespace fs = std::filesystem;
using namespace std::string_literals;

// The library's count for a value; the checks below use it to see that a
// handle or container holds exactly the references it should.
size_t references(const json_t* value) { return value->refcount; }

TEST(Json, DecodeGivesAnOwningHandleOnlyForAValidDocument) {
  struct Case { const char* text; bool valid; };
  // With the default flags the library takes only an object or an array at the top, so the scalars
  // "text" and 1 are refused although they are JSON values. Text after the end, as in [1] x, is
  // refused too.
  const Case cases[] = {
      {R"({"a": 1})", true}, {"[1, 2]", true}, {"{", false},     {"", false},
      {R"("text")", false},  {"1", false},     {"[1] x", false}, {nullptr, false},
  };
  for (const auto& c : cases) {
    const Json::Ptr value = Json::decode(c.text);
    EXPECT_EQ(Json::isValid(value.get()), c.valid) << (c.text ? c.text : "(null)");
    if (value) {
      // A count of one means the handle holds the sole reference, so destroying it frees the
      // document.
      EXPECT_EQ(references(value.get()), 1u);
    }
  }
}

TEST(Json, DecrefReleasesOneReferenceAndLeavesNullAndStaticValuesAlone) {
  json_t* value = json_integer(1);
  // The second reference keeps the value readable after the first release: the count goes 1, 2, 1.
  // The last decref below frees it, and it must not be touched after that.
  json_incref(value);
  Json::decref(value);
  EXPECT_EQ(references(value), 1u);
  Json::decref(value);

  // json_null() is one static value shared by the whole process and is not counted, so its count
  // must be the same after a release.
  const size_t staticCount = references(json_null());
  Json::decref(json_null());
  EXPECT_EQ(references(json_null()), staticCount);
  Json::decref(nullptr);
}

// One member per JSON type, read with every getter: each getter finds only
// the members of its own type.
TEST(Json, GettersReadOnlyMembersOfTheirType) {
  const Json::Ptr document = Json::decode(R"({
      "int": 2, "negative": -7, "real": 2.0, "text": "abc", "yes": true, "no": false,
      "object": {"k": 1}, "array": [1], "null": null, "big": 4294967297})");
  ASSERT_TRUE(document);

  struct Case {
    const char* key;
    std::optional<int> integer;
    std::optional<double> number;
    std::optional<bool> boolean;
    std::string text;
    bool isArray;
    bool present;
  };
  // Two rows cross the type borders: getFloat also answers for integers, while getInt refuses the
  // real 2.0. The "null" member counts as present, because getObject returns the JSON null value
  // and not a null pointer.
  const Case cases[] = {
      {"int", 2, 2.0, std::nullopt, "", false, true},
      {"negative", -7, -7.0, std::nullopt, "", false, true},
      {"real", std::nullopt, 2.0, std::nullopt, "", false, true},
      {"text", std::nullopt, std::nullopt, std::nullopt, "abc", false, true},
      {"yes", std::nullopt, std::nullopt, true, "", false, true},
      {"no", std::nullopt, std::nullopt, false, "", false, true},
      {"object", std::nullopt, std::nullopt, std::nullopt, "", false, true},
      {"array", std::nullopt, std::nullopt, std::nullopt, "", true, true},
      {"null", std::nullopt, std::nullopt, std::nullopt, "", false, true},
      // Too large for an int: not narrowed into some other number.
      {"big", std::nullopt, 4294967297.0, std::nullopt, "", false, true},
      {"missing", std::nullopt, std::nullopt, std::nullopt, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Json::getInt(document.get(), c.key), c.integer);
    EXPECT_EQ(Json::getFloat(document.get(), c.key), c.number);
    EXPECT_EQ(Json::getBool(document.get(), c.key), c.boolean);
    EXPECT_EQ(Json::getString(document.get(), c.key), c.text);
    EXPECT_EQ(Json::getArray(document.get(), c.key) != nullptr, c.isArray);
    EXPECT_EQ(Json::getObject(document.get(), c.key) != nullptr, c.present);
  }
  // Members are borrowed from the document, not copies.
  EXPECT_EQ(Json::getInt(Json::getObject(document.get(), "object"), "k"), 1);
  // The one reference is the document's own; the lookup added none, so the result must not be
  // released.
  EXPECT_EQ(references(Json::getArray(document.get(), "array")), 1u);
}

TEST(Json, GettersFindNothingInANullOrNonObjectValue) {
  // The element has a member "a", yet every getter must come back empty: a lookup does not descend
  // into an array.
  const Json::Ptr array = Json::decode(R"([{"a": 1}])");
  // The casts give both list entries the same type, which the braced list needs to be deduced.
  for (const json_t* value : {static_cast<const json_t*>(nullptr), static_cast<const json_t*>(array.get())}) {
    EXPECT_EQ(Json::getObject(value, "a"), nullptr);
    EXPECT_EQ(Json::getArray(value, "a"), nullptr);
    EXPECT_EQ(Json::getString(value, "a"), "");
    EXPECT_EQ(Json::getInt(value, "a"), std::nullopt);
    EXPECT_EQ(Json::getFloat(value, "a"), std::nullopt);
    EXPECT_EQ(Json::getBool(value, "a"), std::nullopt);
  }
}

TEST(Json, InsertersMoveTheValueIntoTheContainer) {
  Json::Ptr object = Json::createObject("no object");
  Json::Ptr array = Json::createArray("no array");
  Json::Ptr value(json_integer(5), &Json::decref);
  // The count is now 2, one for the handle and one for this test, so the value can still be looked
  // at after the handle is moved away.
  json_t* const five = json_incref(value.get());  // kept to look at its count

  Json::appendToArray(array, std::move(value), "no append");
  // Still 2: the array took over the handle's reference instead of adding another.
  EXPECT_EQ(references(five), 2u);  // this test's and the array's
  // The same trick for the array, whose own handle is emptied by the insertion below.
  json_t* const list = json_incref(array.get());
  Json::insertInObject(object, std::move(array), "list", "no list");
  Json::insertInObject(object, Json::createObject("no inner"), "inner", "no inner");
  EXPECT_EQ(Json::dumpToString(object), R"({"list": [5], "inner": {}})");

  // Replacing a member releases the value it held.
  Json::insertInObject(object, Json::createArray("no array"), "list", "no replace");
  // The object has let go of the replaced array, and only this test's reference is left.
  EXPECT_EQ(references(list), 1u);
  EXPECT_EQ(Json::dumpToString(object), R"({"list": [], "inner": {}})");
  // Frees the array, which in turn releases its element, so the count of five drops from 2 to 1.
  json_decref(list);
  EXPECT_EQ(references(five), 1u);
  json_decref(five);
}

TEST(Json, RefusedInsertionThrowsAndReleasesTheValueExactlyOnce) {
  enum class Target { Object, Array, Empty };
  // TheTargetItself would make the container hold a reference to itself, a cycle that is never
  // freed; the library refuses it.
  enum class Value { Fresh, TheTargetItself, Empty };
  struct Case {
    const char* name;
    bool append;
    Target target;
    Value value;
    std::string key;
  };
  // Covers the ways to be refused: a target of the wrong kind, no target, no value, a bad key and
  // a container put into itself. The key is ignored when appending.
  const Case cases[] = {
      {"insert into an array", false, Target::Array, Value::Fresh, "k"},
      {"insert into an empty handle", false, Target::Empty, Value::Fresh, "k"},
      {"insert under a key that is not UTF-8", false, Target::Object, Value::Fresh, "\xff"},
      {"insert an object into itself", false, Target::Object, Value::TheTargetItself, "k"},
      {"insert an empty handle", false, Target::Object, Value::Empty, "k"},
      {"append to an object", true, Target::Object, Value::Fresh, ""},
      {"append to an empty handle", true, Target::Empty, Value::Fresh, ""},
      {"append an array to itself", true, Target::Array, Value::TheTargetItself, ""},
      {"append an empty handle", true, Target::Array, Value::Empty, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null target makes an empty handle; std::unique_ptr does not call its deleter for null.
    Json::Ptr target(c.target == Target::Object  ? json_object()
                     : c.target == Target::Array ? json_array()
                                                 : nullptr,
                     &Json::decref);
    Json::Ptr value(nullptr, &Json::decref);
    json_t* watched = nullptr;  // a value this test keeps alive to look at its count
    if (c.value == Value::Fresh) {
      value.reset(json_string("v"));
      // The extra reference keeps the value alive after the refused call has released its own, so
      // the count can still be read.
      watched = json_incref(value.get());
    } else if (c.value == Value::TheTargetItself) {
      // The value handle needs a reference of its own, because target keeps the first one. Both
      // handles now point to the same value with a count of 2.
      value.reset(json_incref(target.get()));
      watched = target.get();
    }
    // Taken just before the call: 2 in both watched cases, and unused when there is no value.
    const size_t before = watched != nullptr ? references(watched) : 0;

    std::optional<CGI_Exception> caught;
    try {
      if (c.append) {
        Json::appendToArray(target, std::move(value), "Could not append");
      } else {
        Json::insertInObject(target, std::move(value), c.key, "Could not insert");
      }
    } catch (const CGI_Exception& exception) {
      // Copied out so that the checks run after the handler, where a missing exception is noticed
      // too.
      caught = exception;
    }

    ASSERT_TRUE(caught.has_value());
    EXPECT_STREQ(caught->what(), c.append ? "Could not append" : "Could not insert");
    EXPECT_EQ(caught->getStatus(), 256);
    if (watched != nullptr) {
      // Exactly one less, so 2 becomes 1. A leaked value would leave the count at 2, and a second
      // release would take away the reference this test relies on.
      EXPECT_EQ(references(watched), before - 1);
    }
    // False for an empty handle, so those cases skip the size check. In the others the refused
    // value must not have been left in the container.
    if (json_is_object(target.get())) {
      EXPECT_EQ(json_object_size(target.get()), 0u);
    }
    if (json_is_array(target.get())) {
      EXPECT_EQ(json_array_size(target.get()), 0u);
    }
    // Only the fresh value was given an extra reference for watching. In the self case the watched
    // pointer belongs to target, whose handle releases it.
    if (c.value == Value::Fresh) json_decref(watched);
  }
}

// The library's allocations fail while alive.
class FailingAllocations {
 public:
  FailingAllocations() {
    // Saves the current functions so the destructor can restore them. The hooks apply to the whole
    // process, so any library call made while this object lives is affected.
    json_get_alloc_funcs(&malloc_, &free_);
    // Only allocation is replaced. The real free function stays in place, so that values allocated
    // earlier can still be released.
    json_set_alloc_funcs([](size_t) -> void* { return nullptr; }, free_);
  }
  ~FailingAllocations() { json_set_alloc_funcs(malloc_, free_); }

 private:
  json_malloc_t malloc_;
  json_free_t free_;
};

TEST(Json, ConstructorsThrowTheCallersMessageWhenTheLibraryFails) {
  struct Case { std::function<Json::Ptr(const std::string&)> create; const char* message; };
  const Case cases[] = {
      {Json::createObject, "Could not create the reply"},
      {Json::createArray, "Could not create the list"},
  };
  for (const auto& c : cases) {
    std::optional<CGI_Exception> caught;
    {
      // Lives only in this inner block, so the normal allocator is back before the checks and
      // before the next case.
      FailingAllocations failing;
      try {
        c.create(c.message);
      } catch (const CGI_Exception& exception) {
        caught = exception;
      }
    }
    ASSERT_TRUE(caught.has_value()) << c.message;
    EXPECT_EQ(caught->getMessage(), c.message);
    EXPECT_EQ(caught->getStatus(), 256);
  }
  // Without the failure they build empty containers.
  EXPECT_EQ(Json::dumpToString(Json::createObject("x")), "{}");
  EXPECT_EQ(Json::dumpToString(Json::createArray("x")), "[]");
}

TEST(Json, DumpWritesOneLineWithFourSignificantDigits) {
  struct Case { const char* json; const char* text; };
  // Rounding is to significant digits, not decimals: 0.123456 becomes 0.1235. The second case also
  // shows that members keep the order of the text, with "z" before "a".
  const Case cases[] = {
      {R"({"x": 0.123456})", R"({"x": 0.1235})"},
      {R"({"z": 1, "a": [true, null, "s"]})", R"({"z": 1, "a": [true, null, "s"]})"},
      {R"({"outer": {"inner": [2.5, -3]}})", R"({"outer": {"inner": [2.5, -3]}})"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json::dumpToString(Json::decode(c.json)), c.text) << c.json;
}

TEST(Json, DumpFailsWhenTheLibraryWritesNothing) {
  const Json::Ptr empty(nullptr, &Json::decref);
  // A valid value, but the library writes only objects and arrays unless told otherwise, so a bare
  // 3 gives no text.
  const Json::Ptr scalar(json_integer(3), &Json::decref);
  EXPECT_THROW(Json::dumpToString(empty), std::logic_error);
  EXPECT_THROW(Json::dumpToString(scalar), std::logic_error);
}

// One entry for each way to read a node. HasK and AtK both look up the fixed key "k", so the table
// needs no key column.
enum class Read { Integer, Real, Bool, String, Array, RealMap, IntegerMap, HasK, AtK };

// What a read gives, as text: the value, or "!" and the exception's text.
std::string readAs(const JsonNode& node, Read read) {
  // Output is gathered here and dropped when an exception comes, so a read that fails halfway
  // gives only the error text.
  std::ostringstream out;
  try {
    switch (read) {
      case Read::Integer: out << node.asInteger(); break;
      case Read::Real: out << node.asReal(); break;
      case Read::Bool: out << (node.asBool() ? "true" : "false"); break;
      case Read::String: out << node.asString(); break;
      case Read::Array:
        // Each element ends with a semicolon: [3, 4] gives "3;4;" and an empty array gives an
        // empty text.
        for (const JsonNode& element : node.asArray()) out << element.asInteger() << ';';
        break;
      case Read::RealMap:
        for (const auto& [key, value] : node.asRealMap()) out << key << '=' << value << ';';
        break;
      case Read::IntegerMap:
        for (const auto& [key, value] : node.asIntegerMap()) out << key << '=' << value << ';';
        break;
      case Read::HasK: out << (node.has("k") ? "true" : "false"); break;
      case Read::AtK: out << node.at("k").asInteger(); break;
    }
  } catch (const std::runtime_error& error) {
    // The leading mark tells an error apart from a string value that has the same wording.
    return "!"s + error.what();
  }
  return out.str();
}

TEST(JsonNode, AccessorsReadOnlyTheirOwnTypeWithFixedErrorTexts) {
  struct Case { const char* json; Read read; const char* result; };
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold exactly, so it would come back
  // changed if integers passed through one. The {"a": 1.5, "b": 2} row shows that one member of
  // the wrong type fails the whole map.
  const Case cases[] = {
      {"3", Read::Integer, "3"},
      {"-9007199254740993", Read::Integer, "-9007199254740993"},
      {"3.0", Read::Integer, "!JsonNode is not an integer."},
      {"\"3\"", Read::Integer, "!JsonNode is not an integer."},
      {"null", Read::Integer, "!JsonNode is not an integer."},
      {"2.5", Read::Real, "2.5"},
      {"3", Read::Real, "!JsonNode is not a real number."},
      {"true", Read::Bool, "true"},
      {"false", Read::Bool, "false"},
      {"0", Read::Bool, "!JsonNode is not a boolean."},
      {"null", Read::Bool, "!JsonNode is not a boolean."},
      {R"("gate")", Read::String, "gate"},
      {R"("")", Read::String, ""},
      {"1", Read::String, "!JsonNode is not a string"},
      {"[3, 4]", Read::Array, "3;4;"},
      {"[]", Read::Array, ""},
      {R"({"0": 3})", Read::Array, "!JsonNode is not an array"},
      {R"({"a": 1.5, "b": -0.25})", Read::RealMap, "a=1.5;b=-0.25;"},
      {R"({"a": 1.5, "b": 2})", Read::RealMap, "!JsonNode is not a real number."},
      {"[1.5]", Read::RealMap, ""},
      {R"({"a": 10, "b": -2})", Read::IntegerMap, "a=10;b=-2;"},
      {R"({"a": 10, "b": 2.0})", Read::IntegerMap, "!JsonNode is not an integer."},
      {"[10]", Read::IntegerMap, ""},
      {R"({"k": null})", Read::HasK, "true"},
      {R"({"j": 7})", Read::HasK, "false"},
      {R"(["k"])", Read::HasK, "false"},
      {R"({"k": 7})", Read::AtK, "7"},
      {R"({"j": 7})", Read::AtK, "!No such key: k"},
      {R"(["k"])", Read::AtK, "!No such key: k"},
  };
  for (const auto& c : cases) {
    // The parser accepts only an object or array at the top, so each value is wrapped: 3 becomes
    // {"v": 3} and is read back with at("v").
    const JsonNode root = JsonNode::fromString("{\"v\": "s + c.json + "}");
    EXPECT_EQ(readAs(root.at("v"), c.read), c.result) << c.json;
  }
}

TEST(JsonNode, ANodeThatThrewIsUnchanged) {
  const JsonNode root = JsonNode::fromString(R"({"v": 3})");
  // Borrowed from root, which has to stay alive until the last check.
  const JsonNode value = root.at("v");
  EXPECT_THROW(value.asReal(), std::runtime_error);
  EXPECT_THROW(root.at("w"), std::runtime_error);
  EXPECT_EQ(value.asInteger(), 3);
  EXPECT_EQ(root.at("v").asInteger(), 3);
}

TEST(JsonNode, FromStringParsesTheWholeLengthAndNamesTheTextOnFailure) {
  // The library's own reason for each text, to check how the message is built.
  const auto reason = [](const std::string& text) {
    // Asking the library for the expected reason keeps its exact wording out of this test.
    json_error_t error;
    json_t* value = json_loadb(text.data(), text.size(), 0, &error);
    EXPECT_EQ(value, nullptr);
    // Does nothing for the expected null; it matters only when a text parses after all, where it
    // avoids a leak.
    json_decref(value);
    return std::string(error.text);
  };
  // The texts fail in different ways: an unclosed object, text after the end, a scalar at the top,
  // and no text at all.
  for (const std::string& text : {"{"s, "[1] x"s, "3"s, ""s}) {
    SCOPED_TRACE(text);
    try {
      JsonNode::fromString(text);
      ADD_FAILURE() << "parsed";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), "Failed to load json from string: " + text + ", error=" + reason(text));
    }
  }
  // What follows a zero byte is part of the text too.
  EXPECT_THROW(JsonNode::fromString("{}\0{"s), std::runtime_error);
}

class DeviceRoot : public ::testing::Test {
 protected:
  // Gives the actual location of a system path, for calls that go to the library directly and so
  // bypass the mapping done by fromFile.
  std::string real(const std::string& systemPath) const { return root_.at(systemPath).string(); }
  void put(const std::string& systemPath, const std::string& content) const { root_.writeFile(systemPath, content); }

  ovk::testing::TempDeviceRoot root_;
};

TEST_F(DeviceRoot, FromFileReadsTheSystemPathUnderTheDeviceRoot) {
  put("/etc/fusion.json", R"({"thresholds": {"human": 0.5, "car": 0.75}})");
  const JsonNode root = JsonNode::fromFile("/etc/fusion.json");
  // A map by value, independent of root. It is ordered by key, so "car" comes before "human"
  // although the file has them the other way round.
  const std::map<std::string, double> thresholds = root.at("thresholds").asRealMap();
  EXPECT_EQ(thresholds, (std::map<std::string, double>{{"car", 0.75}, {"human", 0.5}}));
}

TEST_F(DeviceRoot, FromFileFailureNamesThePathAsGivenAndTheLibraryReason) {
  put("/etc/broken.json", R"({"a": )");
  // One file that does not exist and one that breaks off in the middle of a member, so both
  // opening and parsing failures are covered.
  for (const std::string path : {"/etc/missing.json", "/etc/broken.json"}) {
    SCOPED_TRACE(path);
    json_error_t error;
    // Loads the same real path that fromFile will open, so that the reason recorded here is the
    // one its message should end with.
    EXPECT_EQ(json_load_file(real(path).c_str(), 0, &error), nullptr);
    try {
      JsonNode::fromFile(path);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& caught) {
      EXPECT_EQ(caught.what(), "Failed to load json from file: " + path + ", error=" + error.text);
    }
  }
}

// Copies own their value: they outlive the root they were taken from, while
// the borrowed nodes hold nothing (ASan reports a use after free or a double
// release, LeakSanitizer a reference never given back).
TEST(JsonNode, CopiesOfBorrowedNodesOutliveTheRoot) {
  // Held in an optional so that the root can be destroyed in the middle of the test with reset().
  std::optional<JsonNode> root = JsonNode::fromString(R"({"name": "gate", "list": [{"v": 1.5}, {"v": 2.5}]})");
  std::optional<JsonNode> name;
  std::optional<JsonNode> second;
  {
    const JsonNode borrowed = root->at("name");
    // The copy constructor runs here and takes a reference, although its source only borrows.
    name.emplace(borrowed);
    const std::vector<JsonNode> elements = root->at("list").asArray();
    ASSERT_EQ(elements.size(), 2u);
    // Holds a reference to the second element alone, not to the list around it.
    second.emplace(elements[1]);
  }
  // Frees the root object and the list. The "gate" string and {"v": 2.5} survive through the
  // references of the two copies.
  root.reset();
  EXPECT_EQ(name->asString(), "gate");
  // The node from at() borrows from second, which is still alive at this point.
  EXPECT_EQ(second->at("v").asReal(), 2.5);
}

TEST(JsonNode, AssignmentOwnsTheNewValueAndReleasesTheOld) {
  JsonNode kept = JsonNode::fromString(R"({"x": 1})");
  {
    const JsonNode other = JsonNode::fromString("[2, 3]");
    // Releases {"x": 1} and takes a reference to the element 3. The vector of borrowed nodes is a
    // temporary and is gone after this statement.
    kept = other.asArray()[1];
    const JsonNode& alias = kept;
    // Self-assignment: with one reference held by the array and one by kept, the count goes 2, 3,
    // 2.
    kept = alias;
  }
  // The array was freed at the end of the block, so kept now holds the last reference to 3.
  EXPECT_EQ(kept.asInteger(), 3);
}

}  // namespace
