// One typed value of a device event: its key name, its value (text, double,
// integer or boolean) and whether the key names the event's source or
// carries its data.
//
//   ovk::Event::Property active("active", true, ovk::Event::Property::Data);
//   active.getValueBool();  // true
#pragma once

#include <string>

namespace ovk::Event {

class Property {
 public:
  // The key is tagged "onvif-source" (Source), "onvif-data" (Data) or not at all.
  enum Tag { Source = 0, Data = 1, Untagged = 2 };
  enum Type { String = 0, Double = 1, Integer = 2, Boolean = 3 };

  Property(const std::string& name, const std::string& value, Tag tag);
  // Keeps a literal text a text (it would otherwise convert to bool).
  Property(const std::string& name, const char* value, Tag tag);
  Property(const std::string& name, double value, Tag tag);
  Property(const std::string& name, int value, Tag tag);
  Property(const std::string& name, bool value, Tag tag);

  int getType() const { return type_; }
  Tag getTag() const { return tag_; }
  std::string getName() const { return name_; }

  // Replaces the text value; the type stays what it is.
  void setValue(const std::string& value) { stringValue_ = value; }
  // The value field of the property's type, or null (logged) for an unknown type.
  const void* getValuePointer() const;
  // Each logs an error first when the property is of another type.
  std::string getValueString() const;
  bool getValueBool() const;
  int getValueInt() const;
  double getValueDouble() const;

 private:
  int type_;
  std::string name_;
  Tag tag_;
  std::string stringValue_;
  double doubleValue_ = 0;
  int intValue_ = 0;
  bool boolValue_ = false;
};

}  // namespace ovk::Event
