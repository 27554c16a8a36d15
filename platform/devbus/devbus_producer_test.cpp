#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ovk/sys/testing/TestSupport.h"
#include "platform/devbus/devbus.h"
#include "platform/devbus/devbus_control.h"

namespace {

class DevbusProducer : public ::testing::Test {
 protected:
  // The reset waits for the service thread first, so jobs left from an earlier test cannot add to
  // this one's records.
  void SetUp() override { devbus::resetForTest(); }
  void TearDown() override { devbus::resetForTest(); }

  // "channel" (int, 3), "connected" (bool, false), "description" (text), "errorcode" (int, no value).
  guint registerConnected(EventProducer* producer) {
    // The list holds only pointers to these locals, so they must stay alive until the register
    // call returns.
    const gint32 channel = 3;
    const gint32 off = FALSE;
    GList* list = nullptr;
    auto add = [&](const char* key, gconstpointer value, EventValueType type) {
      list = g_list_append(list, const_cast<char*>(key));
      list = g_list_append(list, const_cast<gpointer>(value));
      // The type travels inside the pointer itself, as event_producer_register_list unpacks it
      // with GPOINTER_TO_INT.
      list = g_list_append(list, GINT_TO_POINTER(type));
    };
    add("channel", &channel, EVENT_VALUE_TYPE_INT);
    add("connected", &off, EVENT_VALUE_TYPE_BOOL);
    add("description", "No Error", EVENT_VALUE_TYPE_STRING);
    add("errorcode", nullptr, EVENT_VALUE_TYPE_INT);
    const guint id = event_producer_register_list(producer, "com.example.Connected", list);
    // Frees the nodes only; their data are literals, locals and packed integers, none of them
    // allocated.
    g_list_free(list);
    return id;
  }

  // Parses the file line by line. A broken line fails the test but reading goes on, so the
  // remaining records can still be compared. The caller owns the returned objects and must
  // json_decref each.
  std::vector<json_t*> records() const {
    std::vector<json_t*> lines;
    std::ifstream file(root.at("/sim/events.jsonl"));
    for (std::string line; std::getline(file, line);) {
      json_t* record = json_loads(line.c_str(), 0, nullptr);
      EXPECT_NE(record, nullptr) << "a broken line: " << line.substr(0, 80);
      if (record != nullptr) lines.push_back(record);
    }
    return lines;
  }

  // As a member it is built before SetUp and destroyed after TearDown, so both resets run while
  // the directory exists.
  ovk::testing::TempDeviceRoot root;
};

// The steps depend on each other: the id from the registration is used to prepare the event, to
// undeclare, and to find the lines in the record file.
TEST_F(DevbusProducer, RegistersANamedListDeclaresSendsReadsBackAndUndeclares) {
  EventProducer* producer = event_producer_new("Seriallink 2");
  const guint id = registerConnected(producer);
  ASSERT_NE(id, 0u);

  const auto declarations = devbus::declarationsForTest();
  ASSERT_EQ(declarations.size(), 1u);
  EXPECT_EQ(declarations[0].templateName, "com.example.Connected");
  std::vector<std::string> keys;
  for (const auto& key : declarations[0].keys) keys.push_back(key.key + "=" + (key.hasValue ? key.value : "-"));
  EXPECT_EQ(keys, (std::vector<std::string>{"channel=3", "connected=0", "description=No Error", "errorcode=-"}));

  // Completion is reported through a callback, so the queue is drained before asking for it.
  devbus::flushForTest();
  EXPECT_TRUE(event_producer_declaration_complete(producer, id));
  EXPECT_FALSE(event_producer_declaration_complete(producer, id + 100));

  DevbusEvent* event = event_producer_prepare_event(producer, id);
  ASSERT_NE(event, nullptr);
  const gint32 on = TRUE;
  const gint32 code = 4;
  ASSERT_TRUE(event_set_value(event, "connected", &on));
  ASSERT_TRUE(event_set_value(event, "description", "Configuration Error"));
  ASSERT_TRUE(event_set_value(event, "errorcode", &code));
  struct Case {
    const char* key;
    const char* text;  // null: no value
  } cases[] = {{"connected", "1"}, {"description", "Configuration Error"}, {"errorcode", "4"},
               {"channel", nullptr}, {"missing", nullptr}};
  // "channel" was declared with the value 3 but reads null here: a prepared event does not take
  // over declared values, only those set on it. "missing" reads null because no such key exists.
  for (const Case& c : cases) {
    gchar* value = event_get_value(event, c.key);
    // Null is mapped to "(null)" on both sides, since a std::string must not be built from a null
    // pointer.
    EXPECT_EQ(value != nullptr ? std::string(value) : "(null)", c.text != nullptr ? c.text : "(null)") << c.key;
    g_free(value);
  }
  GError* error = nullptr;
  EXPECT_TRUE(event_producer_send_event(producer, event, &error));
  // Sending does not take over the event, so it is freed here.
  event_free(event);

  EXPECT_TRUE(event_producer_undeclare(producer, id));
  EXPECT_FALSE(event_producer_undeclare(producer, id)) << "an id is undeclared once";
  event_producer_free(producer);

  // Readers key the records by producer and id.
  std::vector<std::string> ops;
  // The second undeclare, which was refused, must leave no line: exactly three are expected, in
  // the order of the calls.
  for (json_t* record : records()) {
    ops.push_back(std::string(json_string_value(json_object_get(record, "op"))) + " " +
                  json_string_value(json_object_get(record, "producer")) + " " +
                  std::to_string(json_integer_value(json_object_get(record, "id"))));
    json_decref(record);
  }
  const std::string tail = "Seriallink 2 " + std::to_string(id);
  EXPECT_EQ(ops, (std::vector<std::string>{"declare " + tail, "send " + tail, "undeclare " + tail}));
}

// The two names differ only in their last character, so this also shows that whole names are
// compared. Both ways of declaring are tried for each producer, and the declaration remains usable
// after a refusal.
TEST_F(DevbusProducer, RefusesOnlyTheProducersNamedInTheRefusalFile) {
  root.writeFile("/sim/devbus/refuse-declarations", "Seriallink 2\n");
  EventProducer* refused = event_producer_new("Seriallink 2");
  EventProducer* other = event_producer_new("Seriallink 1");
  EXPECT_EQ(registerConnected(refused), 0u);
  EventDeclaration* declaration = event_declaration_new();
  ASSERT_TRUE(event_declaration_add_key(declaration, "channel", EVENT_VALUE_TYPE_INT));
  EXPECT_EQ(event_producer_declare(refused, declaration), 0u);
  EXPECT_NE(event_producer_declare(other, declaration), 0u);
  event_declaration_free(declaration);
  EXPECT_NE(registerConnected(other), 0u);
  event_producer_free(refused);
  event_producer_free(other);
}

// Two nodes, a key and a null value, lack the type node, so the length check must reject them
// before the type is read.
TEST_F(DevbusProducer, RejectsAListThatIsNotMadeOfTriples) {
  EventProducer* producer = event_producer_new("p");
  GList* list = g_list_append(nullptr, const_cast<char*>("channel"));
  list = g_list_append(list, nullptr);
  EXPECT_EQ(event_producer_register_list(producer, "e", list), 0u);
  g_list_free(list);
  event_producer_free(producer);
}

// Several processes append to one record file; long lines must stay whole.
TEST_F(DevbusProducer, ProcessesAppendingLongRecordsAtOnceKeepEveryLineWhole) {
  // fork copies only the calling thread. Draining the queue first avoids copying a lock that the
  // service thread holds in the middle of a job.
  devbus::flushForTest();
  const int processes = 4;
  const int eventsEach = 50;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      EventProducer* producer = event_producer_new(("writer " + std::to_string(p)).c_str());
      EventDeclaration* declaration = event_declaration_new();
      event_declaration_add_key(declaration, "text", EVENT_VALUE_TYPE_STRING);
      const guint id = event_producer_declare(producer, declaration);
      event_declaration_free(declaration);
      // Makes each sent line longer than 20000 bytes, with a different letter per writer, so that
      // a mixed line would be easy to recognise.
      const std::string text(20000, static_cast<char>('a' + p));
      for (int i = 0; i < eventsEach; ++i) {
        DevbusEvent* event = event_producer_prepare_event(producer, id);
        event_set_value(event, "text", text.c_str());
        event_producer_send_event(producer, event, nullptr);
        event_free(event);
      }
      // Leaves without static destructors or exit handlers, and keeps the child from running on
      // into the parent's part of the test.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // Every writer must have ended before the file is read, or the count below would be short.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto lines = records();
  // Each process writes one declare line and fifty send lines: 4 * 51 = 204. The children never
  // undeclare, and records() has already checked that each line parses.
  EXPECT_EQ(lines.size(), static_cast<size_t>(processes * (eventsEach + 1)));
  for (json_t* record : lines) json_decref(record);
}

}  // namespace
