// Entry point of every qalvor extension module built with pybind11.
//
// QALVOR_MODULE(m) { ... } defines PyInit_<QALVOR_MODULE_NAME> (the name comes
// from the build). Unlike pybind11's own macro, an exception raised while the
// module initialises reaches the importer unchanged: a failed import inside
// initialisation shows as that ImportError ("No module named ..."), not as a
// generic "initialization failed". pybind11's cast error, from the module's
// functions or from its initialisation, reaches Python in plain words
// (arguments.hpp), never as "Unable to cast ... to C++ type".
#pragma once

#include <pybind11/pybind11.h>

#include "arguments.hpp"

// The translation of the cast error reads the wanted C++ type from its
// message, which names the type only with this setting (the build sets it for
// every module).
#if !defined(PYBIND11_DETAILED_ERROR_MESSAGES)
#error "qalvor modules are built with PYBIND11_DETAILED_ERROR_MESSAGES"
#endif

#define QALVOR_PP_CAT_(a, b) a##b
#define QALVOR_PP_CAT(a, b) QALVOR_PP_CAT_(a, b)
#define QALVOR_PP_STR_(a) #a
#define QALVOR_PP_STR(a) QALVOR_PP_STR_(a)

#define QALVOR_MODULE(variable)                                                      \
    static void qalvor_module_body(pybind11::module_ &);                             \
    extern "C" PYBIND11_EXPORT PyObject *QALVOR_PP_CAT(PyInit_, QALVOR_MODULE_NAME)() { \
        static PyModuleDef def;                                                      \
        try {                                                                        \
            auto m = pybind11::module_::create_extension_module(                     \
                QALVOR_PP_STR(QALVOR_MODULE_NAME), nullptr, &def);                   \
            qalvor::arg::translate_cast_errors();                                    \
            qalvor_module_body(m);                                                   \
            return m.release().ptr();                                                \
        } catch (pybind11::error_already_set & e) {                                  \
            e.restore();                                                             \
            return nullptr;                                                          \
        } catch (const pybind11::cast_error &e) {                                    \
            if (!qalvor::arg::set_cast_error(e.what())) e.set_error();               \
            return nullptr;                                                          \
        } catch (const pybind11::builtin_exception &e) {                             \
            e.set_error();                                                           \
            return nullptr;                                                          \
        } catch (const std::exception &e) {                                          \
            PyErr_SetString(PyExc_ImportError, e.what());                            \
            return nullptr;                                                          \
        }                                                                            \
    }                                                                                \
    static void qalvor_module_body(pybind11::module_ &variable)
