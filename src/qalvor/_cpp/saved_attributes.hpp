// Attributes of the caller's objects (a model's modules, a library's module)
// changed for a while and put back.
//
//   SavedAttributes saved;
//   saved.set(relu, "inplace", py::bool_(false));  // remembered, then changed
//   saved.save(module, "training");                // remembered as it is now
//   ...                                            // work that may raise
//   saved.keep();                                  // (optional) the changes stay
//
// When the object goes, however its scope ends, every attribute it remembers
// is put back, the last remembered first, so one remembered twice ends as it
// was before the first time: its old value assigned again, or, when the old
// value came from the object's class (a method), the instance's own value
// removed. keep() forgets what was remembered: called once the work has
// succeeded, it makes the object put things back only when an error passes
// through (a run that leaves the model in evaluation mode when it ends, and as
// it found it when it fails).
//
// Putting back never raises: the error on its way keeps going, and an
// attribute that cannot be put back is reported through sys.unraisablehook
// while the others still are.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace qalvor {
namespace py = pybind11;

class SavedAttributes {
  public:
    SavedAttributes() = default;
    SavedAttributes(const SavedAttributes &) = delete;
    SavedAttributes &operator=(const SavedAttributes &) = delete;
    ~SavedAttributes() { put_back(); }

    // Remembers object.name as it is now.
    void save(const py::handle &object, const char *name) { saved_.push_back(remembered(object, name)); }

    // Remembers object.name, then sets it to `value` (nothing is remembered
    // when the assignment fails).
    void set(const py::handle &object, const char *name, const py::object &value) {
        Saved old = remembered(object, name);
        py::setattr(object, name, value);
        saved_.push_back(std::move(old));
    }

    // The changes stay: nothing remembered so far is put back.
    void keep() { saved_.clear(); }

  private:
    struct Saved {
        py::object object;
        std::string name;
        py::object value;  // unset: the old value came from the class
    };

    // Whether object.name comes from the object's class and not from the
    // instance: the class has it (a method, a plain class attribute, not a
    // property that an assignment goes through) and the instance's own
    // attributes do not.
    static bool from_class(const py::handle &object, const char *name) {
        py::object own = py::getattr(object, "__dict__", py::none());
        if (!py::isinstance<py::dict>(own) || py::reinterpret_borrow<py::dict>(own).contains(name)) return false;
        py::object cls = py::type::of(object);
        if (!py::hasattr(cls, name)) return false;
        return !py::hasattr(py::type::of(cls.attr(name)), "__set__");
    }

    static Saved remembered(const py::handle &object, const char *name) {
        Saved s{py::reinterpret_borrow<py::object>(object), name, py::object()};
        if (!from_class(object, name)) s.value = object.attr(name);
        return s;
    }

    void put_back() noexcept {
        if (saved_.empty()) return;
        py::error_scope pending;  // an interpreter error already set stays as it is
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            try {
                if (it->value)
                    py::setattr(it->object, it->name.c_str(), it->value);
                else
                    py::delattr(it->object, it->name.c_str());
            } catch (py::error_already_set &e) {
                e.discard_as_unraisable(("putting back the attribute " + it->name).c_str());
            } catch (...) {
            }
        }
        saved_.clear();
    }

    std::vector<Saved> saved_;
};

// Remembers the train/eval mode of a PyTorch model and of every module in it,
// each on its own (a model may hold modules in another mode than its own); a
// model that is not a torch module has none.
inline void save_training_modes(SavedAttributes &saved, const py::object &model) {
    if (!py::hasattr(model, "modules")) return;
    for (py::handle module : model.attr("modules")()) saved.save(module, "training");
}

}  // namespace qalvor
