// The application container of the service programs and its facade: components registered
// at start, wired (properties bound into their fields, other components filled in by type),
// start and stop events, and a run until SIGINT or SIGTERM.
//
//   struct Cfg { int Port = 0; void Wire(boot::Binder& b) { b.Property(Port, "web.port", 8080); } };
//   boot::RegisterBean(std::make_shared<Cfg>());
//   boot::RegisterBean(std::make_shared<MyController>()).Export<webstarter::WebBeanInitialization>();
//   boot::SetProperty(boot::kStrictProperty, false);
//   if (auto st = boot::RunApplication({"/app/configs"}); !st) { print; return 1; }
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <variant>
#include <vector>

#include "ormel/result/Result.h"

namespace ormel::boot {

// A property value: text, integer, number, boolean or list of texts.
using PropertyValue = std::variant<std::string, std::int64_t, double, bool, std::vector<std::string>>;
// The value's text form ("true", "8080", "a,b").
std::string ToText(const PropertyValue& v);

// The property of the application container's strict mode (true unless set). In strict mode a
// property whose value does not fit its field ends the start; otherwise the field keeps its
// default and the problem is printed.
inline constexpr const char* kStrictProperty = "boot.strict";

// ---- properties (precedence, highest first: SetProperty; environment variables of the
// same name; files of the configuration directories, a later directory over an earlier one
// and within one directory .toml over .yaml over .properties; the default beside the key)
std::optional<PropertyValue> GetProperty(const std::string& key);
std::string GetStringProperty(const std::string& key);
void SetProperty(const std::string& key, PropertyValue value);
inline void SetProperty(const std::string& key, const char* value) {
  SetProperty(key, PropertyValue(std::string(value)));
}
inline void SetProperty(const std::string& key, int value) {
  SetProperty(key, PropertyValue(std::int64_t(value)));
}
// Reads "application.properties", "application.yaml" and "application.toml" of a directory
// (those present) into the file layer. RunApplication does this for its directories.
Status LoadPropertyFiles(const std::string& dir);

// Converts a property value to a field's type.
Status ConvertProperty(const PropertyValue& v, std::string& out);
Status ConvertProperty(const PropertyValue& v, bool& out);
Status ConvertProperty(const PropertyValue& v, std::int64_t& out);
Status ConvertProperty(const PropertyValue& v, double& out);
Status ConvertProperty(const PropertyValue& v, std::vector<std::string>& out);
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t>) Status
    ConvertProperty(const PropertyValue& v, T& out) {
  std::int64_t wide = 0;
  if (auto st = ConvertProperty(v, wide); !st) return st;
  if (wide < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      (wide > 0 &&
       static_cast<std::uint64_t>(wide) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
    return Fail("value " + std::to_string(wide) + " out of range");
  out = static_cast<T>(wide);
  return Ok();
}

class ApplicationContext;

// What a component's `void Wire(Binder&)` uses to declare its property fields and its
// references to other components.
class Binder {
 public:
  explicit Binder(ApplicationContext& ctx) : ctx_(ctx) {}
  // Binds the property `key` into `field`, or `def` when the property is not set.
  template <class T, class D>
  void Property(T& field, const std::string& key, D def) {
    field = static_cast<T>(def);
    auto v = GetProperty(key);
    if (!v) return;
    T tmp = field;
    if (auto st = ConvertProperty(*v, tmp); !st) {
      errors_.push_back("property " + key + "=\"" + ToText(*v) + "\": " + st.error().Text());
      return;
    }
    field = std::move(tmp);
  }
  // Fills `field` with the one component of type T; a required one that is missing fails the start.
  template <class T>
  void Bean(std::shared_ptr<T>& field, bool required = true);
  template <class T>
  void Bean(std::shared_ptr<T>& field, const std::string& name, bool required = true);
  const std::vector<std::string>& Errors() const { return errors_; }
  const std::vector<std::string>& Missing() const { return missing_; }

 private:
  ApplicationContext& ctx_;
  std::vector<std::string> errors_;
  std::vector<std::string> missing_;
};

// Components notified at start (after wiring) and at stop.
class LifecycleListener {
 public:
  virtual ~LifecycleListener() = default;
  // A failure ends the start: the listeners started before are stopped and RunApplication returns it.
  virtual Status OnStartApplication(ApplicationContext& ctx) = 0;
  virtual void OnStopApplication(ApplicationContext& ctx) = 0;
};

// One registered component.
class BeanDefinition {
 public:
  virtual ~BeanDefinition() = default;
  BeanDefinition& Name(std::string name) {
    name_ = std::move(name);
    return *this;
  }
  const std::string& GetName() const { return name_; }
  const std::string& TypeName() const { return typeName_; }
  // The component as `t` (an exported interface or its own type), or null.
  std::shared_ptr<void> As(std::type_index t) const {
    auto it = exports_.find(t);
    return it == exports_.end() ? nullptr : it->second;
  }

  std::function<void(Binder&)> wire;
  std::string typeName_;
  std::string name_;
  std::map<std::type_index, std::shared_ptr<void>> exports_;
};

// The definition of a component of type T: names the interfaces it is found under.
template <class T>
class TypedBeanDefinition final : public BeanDefinition {
 public:
  explicit TypedBeanDefinition(std::shared_ptr<T> bean) : bean_(std::move(bean)) {}
  template <class I>
  TypedBeanDefinition& Export() {
    static_assert(std::is_base_of_v<I, T>, "a component can be exported only as a base of its type");
    exports_[std::type_index(typeid(I))] = std::static_pointer_cast<I>(bean_);
    return *this;
  }
  TypedBeanDefinition& Name(std::string name) {
    BeanDefinition::Name(std::move(name));
    return *this;
  }

 private:
  std::shared_ptr<T> bean_;
};

namespace detail {
template <class T>
concept Wirable = requires(T& t, Binder& b) {
  t.Wire(b);
};

struct Registry {
  std::recursive_mutex mu;
  std::vector<std::unique_ptr<BeanDefinition>> beans;
};
Registry& GetRegistry();
std::vector<std::shared_ptr<void>> Find(std::type_index t, const std::string* name);
}  // namespace detail

// Registers a component without a name; export interfaces and a name through the result.
template <class T>
TypedBeanDefinition<T>& RegisterBean(std::shared_ptr<T> bean) {
  auto def = std::make_unique<TypedBeanDefinition<T>>(bean);
  def->typeName_ = typeid(T).name();
  def->exports_[std::type_index(typeid(T))] = bean;
  if constexpr (std::is_base_of_v<LifecycleListener, T>) def->template Export<LifecycleListener>();
  if constexpr (detail::Wirable<T>) {
    T* raw = bean.get();
    def->wire = [raw](Binder& b) { raw->Wire(b); };
  }
  auto& ref = *def;
  auto& r = detail::GetRegistry();
  std::lock_guard lk(r.mu);
  r.beans.push_back(std::move(def));
  return ref;
}

// The first registered component found as T; false when there is none.
template <class T>
bool GetBean(std::shared_ptr<T>& out) {
  auto all = detail::Find(std::type_index(typeid(T)), nullptr);
  if (all.empty()) return false;
  out = std::static_pointer_cast<T>(all.front());
  return true;
}
// The component of that name found as T.
template <class T>
bool GetBean(std::shared_ptr<T>& out, const std::string& name) {
  auto all = detail::Find(std::type_index(typeid(T)), &name);
  if (all.empty()) return false;
  out = std::static_pointer_cast<T>(all.front());
  return true;
}
// Every component found as T, in registration order.
template <class T>
std::vector<std::shared_ptr<T>> GetBeans() {
  std::vector<std::shared_ptr<T>> out;
  for (auto& p : detail::Find(std::type_index(typeid(T)), nullptr))
    out.push_back(std::static_pointer_cast<T>(p));
  return out;
}

// What listeners receive: the container's look-ups.
class ApplicationContext {
 public:
  template <class T>
  bool GetBean(std::shared_ptr<T>& out) {
    return boot::GetBean(out);
  }
  template <class T>
  bool GetBean(std::shared_ptr<T>& out, const std::string& name) {
    return boot::GetBean(out, name);
  }
  template <class T>
  std::vector<std::shared_ptr<T>> GetBeans() {
    return boot::GetBeans<T>();
  }
  std::optional<PropertyValue> GetProperty(const std::string& key) { return boot::GetProperty(key); }
};

template <class T>
void Binder::Bean(std::shared_ptr<T>& field, bool required) {
  if (!ctx_.GetBean(field) && required) missing_.push_back(typeid(T).name());
}
template <class T>
void Binder::Bean(std::shared_ptr<T>& field, const std::string& name, bool required) {
  if (!ctx_.GetBean(field, name) && required)
    missing_.push_back(std::string(typeid(T).name()) + " named " + name);
}

// Reads the property files of the directories, wires the components, runs the start events,
// waits for SIGINT or SIGTERM (or Shutdown), runs the stop events and returns. Fails when
// wiring or a start event fails (after stopping what was started).
Status RunApplication(const std::vector<std::string>& configDirs);
// Asks a running (or the next) RunApplication to stop, as SIGTERM does.
void Shutdown();
// Whether RunApplication has finished its start events and waits.
bool Running();

// Forgets every component and property (tests only).
void ResetForTests();

}  // namespace ormel::boot
