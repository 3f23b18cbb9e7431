// qalvor.explain.torch.attribution: explanation maps of PyTorch image
// classifiers for one preprocessed image (a 1 x C x H x W tensor).
//
// Whole-image maps come back as float32 numpy arrays with values 0..1: H x W
// (grayscale) or H x W x 3 (colour). Per-layer maps (Grad-CAM, guided
// Grad-CAM) come back as a dict from the ONNX name of each convolution node to
// a two-dimensional map. The names are read from the model's own ONNX export
// (the TorchScript exporter, as the model object uses): each Conv node's
// weight initialiser names the nn.Module parameter, so the node is paired with
// the module that owns it, never by position. A module called more than once
// pairs its k-th call with its k-th node.
//
// Grad-CAM of any number of layers takes one forward and one backward pass.
// Saliency, gradient x input, guided backpropagation (with SmoothGrad),
// integrated gradients and the guided part of guided Grad-CAM are Captum's;
// class model visualisation and inverted representations follow Simonyan et
// al. (2014) and Mahendran & Vedaldi (2015). Gradients are taken with
// torch.autograd.grad: the model's parameter gradients are never touched.
#include "framework_order.hpp"
#include "module.hpp"
#include "pyclass.hpp"
#include "saved_attributes.hpp"
#include "truth.hpp"
#include "with.hpp"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace qalvor::explain::torch_attribution {

py::module_ torch() { return qalvor::framework_order::import("torch"); }

// ---- settings of the algorithms -----------------------------------------------

constexpr int kResizeSide = 224;         // preprocess_image(resize_im=True): a square of this side
constexpr double kGrayscaleTop = 0.99;   // grayscale maps clip at this quantile of the magnitudes
constexpr int kExportOpset = 12;         // the ONNX export the convolution nodes are read from
constexpr double kTiny = 1e-12;          // keeps a norm or a mean magnitude that may be 0 off the divisor
constexpr int kSeed = 0;                 // the random start of the optimised images

// SmoothGrad: noisy copies per map, copies per batch, and the noise's standard
// deviation as a fraction of the input's value range.
constexpr int kSmoothSamples = 10;
constexpr int kSmoothBatch = 5;
constexpr double kSmoothSpread = 0.15;

constexpr int kIntegratedBatch = 16;  // integrated gradients: path points per batch, at most

// Inverted representation: Adam from normal noise of this spread; the loss is
// the representation's relative squared error plus two priors, each divided by
// the pixel count times its scale: sum |x|^6 (no extreme pixels) and the total
// variation (a smooth image).
constexpr double kInvertStartSpread = 0.1;
constexpr double kInvertLearningRate = 0.05;
constexpr int kInvertNormPower = 6;
constexpr double kInvertNormPriorScale = 1e3;
constexpr double kInvertSmoothPriorScale = 10.0;

// Image generation: gradient ascent whose steps move the pixels by this much on
// average; regularised, the class score is lessened by this weight times the
// squared norm of the image, the image decays by this factor every step and is
// blurred (Gaussian, kernel and sigma in pixels) every few steps.
constexpr double kGenerateStep = 0.01;
constexpr double kGenerateL2Weight = 1e-4;
constexpr double kGenerateDecay = 0.999;
constexpr int kGenerateBlurEvery = 4;
constexpr int kGenerateBlurKernel = 3;
constexpr double kGenerateBlurSigma = 0.5;

// A leaf copy of the input that gradients can be taken against.
py::object leaf(const py::object &prep_img) {
    return prep_img.attr("detach")().attr("clone")().attr("requires_grad_")(true);
}

py::object device_of(const py::object &model) {
    return py::iter(model.attr("parameters")()).attr("__next__")().attr("device");
}

// nn.ReLU(inplace=True) modules are switched to out-of-place for the time of
// one computation: backward hooks (guided backpropagation) cannot see through
// an in-place activation, and a convolution's output that the next ReLU
// overwrote would no longer be the convolution's (Grad-CAM). They are switched
// back when the object goes, also when the switch itself stops halfway.
class OutOfPlaceRelu {
  public:
    explicit OutOfPlaceRelu(const py::object &model) {
        py::object relu = import_attr("torch.nn", "ReLU");
        for (py::handle module : model.attr("modules")())
            if (py::isinstance(module, relu) && truth(module.attr("inplace"), "ReLU.inplace"))
                switched_.set(module, "inplace", py::bool_(false));
    }

  private:
    SavedAttributes switched_;
};

// ---- maps to numpy ----------------------------------------------------------

py::object to_numpy(const py::object &tensor) {
    return tensor.attr("detach")().attr("float")().attr("cpu")().attr("numpy")();
}

// Stretched to 0..1; a constant map becomes zeros.
py::object scaled(const py::object &t) {
    py::object lo = t.attr("min")(), hi = t.attr("max")();
    py::object range = hi - lo;
    if (range.attr("item")().cast<double>() <= 0) return torch().attr("zeros_like")(t);
    return (t - lo) / range;
}

// C x H x W gradients -> H x W: channel sum of magnitudes, the top percent
// clipped, 0..1.
py::object grayscale(const py::object &chw) {
    py::object g = chw.attr("abs")().attr("sum")(0);
    py::object top = torch().attr("quantile")(g.attr("flatten")().attr("float")(), kGrayscaleTop);
    py::object lo = g.attr("min")();
    py::object range = top - lo;
    if (range.attr("item")().cast<double>() <= 0) return to_numpy(scaled(g));
    return to_numpy(((g - lo) / range).attr("clamp")(0, 1));
}

// C x H x W -> H x W x C, 0..1.
py::object colour(const py::object &chw) { return to_numpy(scaled(chw).attr("permute")(1, 2, 0)); }

// The positive or negative part of C x H x W gradients, H x W x C, 0..1.
py::object signed_part(const py::object &chw, bool positive) {
    py::object part = (positive ? chw : -chw).attr("clamp")(py::arg("min") = 0);
    const double top = part.attr("max")().attr("item")().cast<double>();
    py::object out = top > 0 ? part / py::float_(top) : part;
    return to_numpy(out.attr("permute")(1, 2, 0));
}

py::object gradient_map(const py::object &chw, const std::string &map_type, const char *what) {
    if (map_type == "default") return colour(chw);
    if (map_type == "grayscale") return grayscale(chw);
    if (map_type == "positive") return signed_part(chw, true);
    if (map_type == "negative") return signed_part(chw, false);
    throw py::value_error(std::string(what) + ": map_type must be \"default\", \"grayscale\", \"positive\" or " +
                          "\"negative\", got " + py::repr(py::str(map_type)).cast<std::string>());
}

// ---- convolution nodes of the exported graph ---------------------------------

struct ConvNode {
    std::string name;   // the ONNX node's name
    py::object module;  // the nn.Module that owns its weight
    int call;           // which call of that module (0 for the first)
};

std::vector<ConvNode> conv_nodes(const py::object &model, const py::object &prep_img) {
    py::object cache = import_attr("qalvor.explain.torch.attribution", "_conv_nodes");
    py::tuple key = py::make_tuple(py::tuple(prep_img.attr("shape")));
    py::object per_model = cache.attr("get")(model);
    py::list rows;
    if (!per_model.is_none() && per_model.contains(key)) {
        rows = per_model[key];
    } else {
        py::object buffer = import_attr("io", "BytesIO")();
        // Without constant folding every Conv keeps its weight under the
        // parameter's own name (folding merges batch norms into new ones).
        py::object warnings = py::module_::import("warnings");
        // The exporter puts every module back in the model's own mode: each
        // keeps the one it had.
        SavedAttributes modes;
        save_training_modes(modes, model);
        with_block(warnings.attr("catch_warnings")(), [&] {
            warnings.attr("simplefilter")("ignore");
            torch().attr("onnx").attr("export")(model, py::make_tuple(prep_img.attr("detach")()), buffer,
                                                py::arg("opset_version") = kExportOpset, py::arg("dynamo") = false,
                                                py::arg("do_constant_folding") = false);
        });
        py::object graph = import_attr("onnx", "load_from_string")(buffer.attr("getvalue")()).attr("graph");
        py::dict owner;  // "<module path>.weight" -> module
        for (py::handle item : model.attr("named_modules")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            const std::string path = pair[0].cast<std::string>();
            py::object params = pair[1].attr("_parameters");
            if (params.contains("weight") && !params["weight"].is_none())
                owner[py::str(path.empty() ? "weight" : path + ".weight")] = pair[1];
        }
        py::dict calls;
        for (py::handle node : graph.attr("node")) {
            if (node.attr("op_type").cast<std::string>() != "Conv" || py::len(node.attr("input")) < 2) continue;
            py::object weight = node.attr("input")[py::int_(1)];
            if (!owner.contains(weight)) continue;
            py::object module = owner[weight];
            py::object id = py::module_::import("builtins").attr("id")(module);
            const int call = calls.contains(id) ? calls[id].cast<int>() : 0;
            calls[id] = call + 1;
            rows.append(py::make_tuple(node.attr("name"), module, call));
        }
        if (per_model.is_none()) {
            per_model = py::dict();
            cache[model] = per_model;
        }
        per_model[key] = rows;
    }
    std::vector<ConvNode> out;
    for (py::handle row : rows) {
        py::tuple r = py::reinterpret_borrow<py::tuple>(row);
        out.push_back({r[0].cast<std::string>(), r[1], r[2].cast<int>()});
    }
    return out;
}

std::vector<ConvNode> selected(const py::object &model, const py::object &prep_img, const py::object &layer_list) {
    std::vector<ConvNode> all = conv_nodes(model, prep_img);
    if (layer_list.is_none()) return all;
    py::set wanted;
    for (py::handle name : layer_list) wanted.add(py::str(name));
    std::vector<ConvNode> out;
    for (auto &node : all)
        if (wanted.contains(py::str(node.name))) out.push_back(node);
    return out;
}

py::object class_score(const py::object &model, const py::object &x, const py::object &target_class) {
    py::object output = model(x);
    return output[py::make_tuple(0, py::int_(target_class))];
}

// Grad-CAM of every node, from one forward and one backward pass: ReLU of the
// activations weighted by their spatially averaged gradients, summed over
// channels (the layer's own resolution, h x w).
std::vector<py::object> gradcams(const py::object &model, const py::object &x, const py::object &target_class,
                                 const std::vector<ConvNode> &nodes) {
    if (nodes.empty()) return {};
    OutOfPlaceRelu relu(model);
    py::dict outputs;  // module -> list of its outputs, in call order
    py::list handles;
    for (const auto &node : nodes) {
        if (outputs.contains(node.module)) continue;
        py::list store;
        outputs[node.module] = store;
        handles.append(node.module.attr("register_forward_hook")(py::cpp_function(
            [store](py::object, py::object, py::object output) mutable { store.append(output); })));
    }
    std::vector<py::object> cams;
    try {
        py::object score = class_score(model, x, target_class);
        py::list activations;
        for (const auto &node : nodes) activations.append(outputs[node.module][py::int_(node.call)]);
        py::tuple grads = torch().attr("autograd").attr("grad")(score, activations, py::arg("allow_unused") = true);
        for (size_t i = 0; i < nodes.size(); ++i) {
            py::object act = activations[i];
            py::object grad = grads[i].is_none() ? torch().attr("zeros_like")(act) : py::object(grads[i]);
            py::object weights = grad.attr("mean")(py::make_tuple(2, 3), py::arg("keepdim") = true);
            py::object cam = (weights * act).attr("sum")(1).attr("relu")();
            cams.push_back(cam[py::int_(0)].attr("detach")());
        }
    } catch (...) {
        for (py::handle h : handles) h.attr("remove")();
        throw;
    }
    for (py::handle h : handles) h.attr("remove")();
    return cams;
}

// h x w -> H x W of the input.
py::object upsampled(const py::object &cam, const py::object &x, const char *mode) {
    py::object size = py::tuple(x.attr("shape"))[py::slice(2, 4, 1)];
    py::object interpolate = import_attr("torch.nn.functional", "interpolate");
    py::object batch = cam[py::make_tuple(py::none(), py::none())];
    py::object out = std::string(mode) == "bilinear"
                         ? interpolate(batch, size, py::arg("mode") = mode, py::arg("align_corners") = false)
                         : interpolate(batch, size, py::arg("mode") = mode);
    return out[py::make_tuple(0, 0)];
}

// ---- the functions -----------------------------------------------------------
//
// class_name (and gradcam's original_image) are taken, as callers pass them, and
// not used: the maps depend on the class index alone.

py::object preprocess_image(py::object pil_im, py::object mean, py::object std, bool resize_im) {
    py::module_ np = py::module_::import("numpy");
    py::object im = pil_im;
    if (py::str(im.attr("mode")).cast<std::string>() != "RGB") im = im.attr("convert")("RGB");
    if (resize_im)
        im = im.attr("resize")(py::make_tuple(kResizeSide, kResizeSide), import_attr("PIL.Image", "LANCZOS"));
    py::object arr = np.attr("asarray")(im, py::arg("dtype") = np.attr("float32")) / py::float_(255.0);
    py::object t = torch().attr("from_numpy")(np.attr("ascontiguousarray")(arr.attr("transpose")(2, 0, 1)));
    auto per_channel = [&](const py::object &values) {
        return torch().attr("tensor")(values, py::arg("dtype") = torch().attr("float32")).attr("reshape")(-1, 1, 1);
    };
    if (!mean.is_none()) t = t - per_channel(mean);
    if (!std.is_none()) t = t / per_channel(std);
    return t.attr("unsqueeze")(0);
}

py::object vanilla_backprop(py::object model, py::object prep_img, py::object target_class,
                            py::object /*class_name*/, bool grad_times_image) {
    py::object x = leaf(prep_img);
    py::object method = grad_times_image ? import_attr("captum.attr", "InputXGradient")(model)
                                         : import_attr("captum.attr", "Saliency")(model);
    py::object attr = grad_times_image
                          ? method.attr("attribute")(x, py::arg("target") = py::int_(target_class))
                          : method.attr("attribute")(x, py::arg("target") = py::int_(target_class), py::arg("abs") = false);
    return grayscale(attr[py::int_(0)]);
}

py::object guided_gradients(const py::object &model, const py::object &x, const py::object &target_class,
                            bool smooth) {
    OutOfPlaceRelu relu(model);
    // Captum announces its temporary ReLU hooks on every call.
    py::object warnings = py::module_::import("warnings");
    return with_block(warnings.attr("catch_warnings")(), [&]() -> py::object {
        warnings.attr("filterwarnings")("ignore", py::arg("message") = "Setting backward hooks on ReLU");
        py::object gbp = import_attr("captum.attr", "GuidedBackprop")(model);
        if (!smooth) return gbp.attr("attribute")(x, py::arg("target") = py::int_(target_class));
        const double spread =
            x.attr("max")().attr("item")().cast<double>() - x.attr("min")().attr("item")().cast<double>();
        return import_attr("captum.attr", "NoiseTunnel")(gbp).attr("attribute")(
            x, py::arg("nt_type") = "smoothgrad", py::arg("nt_samples") = kSmoothSamples,
            py::arg("nt_samples_batch_size") = kSmoothBatch, py::arg("stdevs") = kSmoothSpread * spread,
            py::arg("target") = py::int_(target_class));
    });
}

py::object guided_backprop(py::object model, py::object prep_img, py::object target_class,
                           py::object /*class_name*/, std::string map_type, bool smooth_grad) {
    gradient_map(torch().attr("zeros")(3, 1, 1), map_type, "guided_backprop");  // checks map_type first
    py::object grads = guided_gradients(model, leaf(prep_img), target_class, smooth_grad);
    return gradient_map(grads[py::int_(0)], map_type, "guided_backprop");
}

py::dict gradcam(py::object model, py::object target_class, py::object /*class_name*/, py::object prep_img,
                 py::object /*original_image*/, py::object layer_list, std::string map_type) {
    if (map_type != "heatmap" && map_type != "raw")
        throw py::value_error("gradcam: map_type must be \"heatmap\" or \"raw\", got " +
                              py::repr(py::str(map_type)).cast<std::string>());
    std::vector<ConvNode> nodes = selected(model, prep_img, layer_list);
    py::object x = leaf(prep_img);
    std::vector<py::object> cams = gradcams(model, x, target_class, nodes);
    py::dict out;
    for (size_t i = 0; i < nodes.size(); ++i)
        out[py::str(nodes[i].name)] =
            map_type == "raw" ? to_numpy(cams[i]) : to_numpy(scaled(upsampled(cams[i], x, "bilinear")));
    return out;
}

py::dict guided_gradcam(py::object model, py::object target_class, py::object /*class_name*/, py::object prep_img,
                        py::object layer_list, std::string map_type) {
    if (map_type != "grayscale" && map_type != "positive" && map_type != "negative")
        throw py::value_error("guided_gradcam: map_type must be \"grayscale\", \"positive\" or \"negative\", got " +
                              py::repr(py::str(map_type)).cast<std::string>());
    std::vector<ConvNode> nodes = selected(model, prep_img, layer_list);
    py::dict out;
    if (nodes.empty()) return out;
    py::object x = leaf(prep_img);
    py::object guided = guided_gradients(model, x, target_class, false)[py::int_(0)];
    std::vector<py::object> cams = gradcams(model, leaf(prep_img), target_class, nodes);
    for (size_t i = 0; i < nodes.size(); ++i) {
        py::object product = guided * upsampled(cams[i], x, "nearest");
        py::object map;
        if (map_type == "grayscale") {
            map = grayscale(product);
        } else {
            py::object part = (map_type == "positive" ? product : -product).attr("clamp")(py::arg("min") = 0);
            map = to_numpy(scaled(part.attr("sum")(0)));
        }
        out[py::str(nodes[i].name)] = map;
    }
    return out;
}

py::object integrated_gradients(py::object model, py::object target_class, py::object /*class_name*/,
                                py::object prep_img, int steps) {
    if (steps < 1) throw py::value_error("integrated_gradients: steps must be at least 1, got " + std::to_string(steps));
    py::object attr = import_attr("captum.attr", "IntegratedGradients")(model).attr("attribute")(
        leaf(prep_img), py::arg("target") = py::int_(target_class), py::arg("n_steps") = steps,
        py::arg("internal_batch_size") = std::min(steps, kIntegratedBatch));
    return grayscale(attr[py::int_(0)]);
}

// Total variation of a 1 x C x H x W image (squared neighbour differences).
py::object total_variation(const py::object &x) {
    py::object diff = torch().attr("diff");
    return diff(x, py::arg("dim") = 2).attr("pow")(2).attr("sum")() +
           diff(x, py::arg("dim") = 3).attr("pow")(2).attr("sum")();
}

// A normalised 1 x C x H x W image back to H x W x C values 0..1 at `size`.
py::object shown(py::object x, const py::object &inv_mean, const py::object &inv_std, const py::object &size) {
    x = x.attr("detach")()[py::int_(0)].attr("clone")();
    for (int c = 0; c < x.attr("shape")[py::int_(0)].cast<int>(); ++c) {
        py::object channel = x[py::int_(c)];
        if (!inv_std.is_none()) channel = channel / py::object(inv_std[py::int_(c)]);
        if (!inv_mean.is_none()) channel = channel - py::object(inv_mean[py::int_(c)]);
        x[py::int_(c)] = channel;
    }
    py::object out = x;
    if (!size.is_none()) {
        py::object interpolate = import_attr("torch.nn.functional", "interpolate");
        out = interpolate(x.attr("unsqueeze")(0), py::tuple(size), py::arg("mode") = "bilinear",
                          py::arg("align_corners") = false)[py::int_(0)];
    }
    py::object clamped = inv_mean.is_none() && inv_std.is_none() ? scaled(out) : out.attr("clamp")(0, 1);
    return to_numpy(clamped.attr("permute")(1, 2, 0));
}

py::object inverted_representation(py::object model, py::object prep_img, py::object inv_mean, py::object inv_std,
                                   py::object image_size, py::object layer_list, int steps) {
    std::vector<ConvNode> nodes = selected(model, prep_img, layer_list);
    if (nodes.empty())
        throw py::value_error("inverted_representation: the model has no convolution layer" +
                              std::string(layer_list.is_none() ? "" : " named in layer_list"));
    const ConvNode &node = layer_list.is_none() ? nodes.back() : nodes.front();
    py::list store;
    py::object handle = node.module.attr("register_forward_hook")(
        py::cpp_function([store](py::object, py::object, py::object output) mutable { store.append(output); }));
    py::object result;
    try {
        py::object target = with_block(torch().attr("no_grad")(), [&]() -> py::object {
            model(prep_img.attr("detach")());
            return store[py::int_(node.call)].attr("detach")();
        });
        const double norm = target.attr("pow")(2).attr("sum")().attr("item")().cast<double>() + kTiny;
        py::object gen = torch().attr("Generator")().attr("manual_seed")(kSeed);
        py::object x = torch().attr("randn")(prep_img.attr("shape"), py::arg("generator") = gen)
                           .attr("mul")(kInvertStartSpread).attr("to")(prep_img.attr("device"))
                           .attr("requires_grad_")(true);
        py::object optimizer =
            import_attr("torch.optim", "Adam")(py::make_tuple(x), py::arg("lr") = kInvertLearningRate);
        const double pixels = x.attr("numel")().cast<double>();
        for (int i = 0; i < steps; ++i) {
            store.attr("clear")();
            optimizer.attr("zero_grad")();
            model(x);
            py::object rep = store[py::int_(node.call)];
            py::object loss = (rep - target).attr("pow")(2).attr("sum")() / py::float_(norm);
            loss = loss + x.attr("abs")().attr("pow")(kInvertNormPower).attr("sum")() /
                              py::float_(pixels * kInvertNormPriorScale);
            loss = loss + total_variation(x) / py::float_(pixels * kInvertSmoothPriorScale);
            py::tuple grads = torch().attr("autograd").attr("grad")(loss, py::make_tuple(x));
            x.attr("grad") = grads[0];
            optimizer.attr("step")();
        }
        result = shown(x, inv_mean, inv_std, image_size);
    } catch (...) {
        handle.attr("remove")();
        throw;
    }
    handle.attr("remove")();
    return result;
}

py::object image_generation(py::object model, py::object viz_class, bool regularize, py::object image_size,
                            int steps, py::object mean, py::object std) {
    py::object size = py::tuple(image_size);
    py::object gen = torch().attr("Generator")().attr("manual_seed")(kSeed);
    py::object x = torch().attr("rand")(1, 3, size[py::int_(0)], size[py::int_(1)], py::arg("generator") = gen);
    if (!mean.is_none()) x = x - torch().attr("tensor")(mean).attr("reshape")(1, -1, 1, 1);
    if (!std.is_none()) x = x / torch().attr("tensor")(std).attr("reshape")(1, -1, 1, 1);
    x = x.attr("float")().attr("to")(device_of(model));
    py::object blur = import_attr("torchvision.transforms.functional", "gaussian_blur");
    for (int i = 0; i < steps; ++i) {
        x = x.attr("detach")().attr("requires_grad_")(true);
        py::object score = class_score(model, x, viz_class);
        if (regularize) score = score - x.attr("pow")(2).attr("sum")().attr("mul")(kGenerateL2Weight);
        py::tuple grads = torch().attr("autograd").attr("grad")(score, py::make_tuple(x));
        py::object g = grads[0];
        const double step = 1.0 / (g.attr("abs")().attr("mean")().attr("item")().cast<double>() + kTiny);
        x = x.attr("detach")() + g.attr("mul")(kGenerateStep * step);
        if (regularize) {
            x = x.attr("mul")(kGenerateDecay);
            if (i % kGenerateBlurEvery == kGenerateBlurEvery - 1)
                x = blur(x, py::make_tuple(kGenerateBlurKernel, kGenerateBlurKernel),
                         py::make_tuple(kGenerateBlurSigma, kGenerateBlurSigma));
        }
    }
    py::object inv_mean = py::none(), inv_std = py::none();
    if (!mean.is_none()) {
        py::list m;
        for (py::handle v : mean) m.append(-v.cast<double>());
        inv_mean = m;
    }
    if (!std.is_none()) {
        py::list s;
        for (py::handle v : std) s.append(1.0 / v.cast<double>());
        inv_std = s;
    }
    return shown(x, inv_mean, inv_std, py::none());
}

py::object lime_image(py::object model, py::object image, py::object target_class, py::object min_weight) {
    py::object img = image;
    if (py::hasattr(img, "mode") && py::str(img.attr("mode")).cast<std::string>() != "RGB")
        img = img.attr("convert")("RGB");
    return import_attr("qalvor.explain.torch.algorithms.lime_image", "lime_img")(model, img, target_class, py::none(),
                                                                                 min_weight);
}

}  // namespace qalvor::explain::torch_attribution

QALVOR_MODULE(m) {
    using namespace qalvor::explain::torch_attribution;
    // Per model (weakly held): input shape -> its convolution nodes.
    m.attr("_conv_nodes") = qalvor::import_attr("weakref", "WeakKeyDictionary")();
    m.doc() = "Explanation maps of PyTorch image classifiers for one preprocessed image.";
    m.def("preprocess_image", &preprocess_image, py::arg("pil_im"), py::arg("mean") = py::none(),
          py::arg("std") = py::none(), py::arg("resize_im") = false,
          "A PIL image (converted to RGB; resized to 224 x 224 with resize_im) as a 1 x 3 x H x W float tensor: "
          "values 0..1, minus mean and divided by std per channel when given.");
    m.def("vanilla_backprop", &vanilla_backprop, py::arg("model"), py::arg("prep_img"), py::arg("target_class"),
          py::arg("class_name") = py::none(), py::arg("grad_times_image") = false,
          "Gradient of the target class score with respect to the input (times the input with grad_times_image), "
          "as an H x W grayscale map 0..1.");
    m.def("guided_backprop", &guided_backprop, py::arg("model"), py::arg("prep_img"), py::arg("target_class"),
          py::arg("class_name") = py::none(), py::arg("map_type") = "default", py::arg("smooth_grad") = false,
          "Guided backpropagation (averaged over 10 noisy copies with smooth_grad). map_type \"default\": H x W x 3 "
          "colour map; \"grayscale\": H x W; \"positive\" / \"negative\": H x W x 3 of either sign; all 0..1.");
    m.def("gradcam", &gradcam, py::arg("model"), py::arg("target_class"), py::arg("class_name") = py::none(),
          py::arg("prep_img") = py::none(), py::arg("original_image") = py::none(), py::arg("layer_list") = py::none(),
          py::arg("map_type") = "heatmap",
          "Grad-CAM of the convolution layers, from one forward and one backward pass: a dict from ONNX node name "
          "to a 2-D map. layer_list: the node names wanted (None: every convolution). map_type \"heatmap\": at the "
          "input's size, 0..1; \"raw\": at the layer's own size, unscaled.");
    m.def("guided_gradcam", &guided_gradcam, py::arg("model"), py::arg("target_class"),
          py::arg("class_name") = py::none(), py::arg("prep_img") = py::none(), py::arg("layer_list") = py::none(),
          py::arg("map_type") = "grayscale",
          "Guided Grad-CAM (guided backpropagation times each layer's Grad-CAM) of the convolution layers: a dict "
          "from ONNX node name to a 2-D map 0..1. map_type \"grayscale\", \"positive\" or \"negative\".");
    m.def("integrated_gradients", &integrated_gradients, py::arg("model"), py::arg("target_class"),
          py::arg("class_name") = py::none(), py::arg("prep_img") = py::none(), py::arg("steps") = 100,
          "Integrated gradients from a black baseline in `steps` steps, as an H x W grayscale map 0..1.");
    m.def("inverted_representation", &inverted_representation, py::arg("model"), py::arg("prep_img"),
          py::arg("inv_mean") = py::none(), py::arg("inv_std") = py::none(), py::arg("image_size") = py::make_tuple(224, 224),
          py::arg("layer_list") = py::none(), py::arg("steps") = 50,
          "An image whose representation at one convolution layer (the last one, or the first named in "
          "layer_list) matches the input's, found by gradient descent with norm and total-variation priors. "
          "inv_mean / inv_std (-mean, 1/std) undo the normalisation. Returns image_size x 3, values 0..1.");
    m.def("image_generation", &image_generation, py::arg("model"), py::arg("viz_class"), py::arg("regularize") = true,
          py::arg("image_size") = py::make_tuple(224, 224), py::arg("steps") = 50, py::arg("mean") = py::none(),
          py::arg("std") = py::none(),
          "Class model visualisation: gradient ascent on the input for the class score of viz_class, with L2 decay "
          "and blurring when regularize. Returns an H x W x 3 image 0..1.");
    m.def("lime_image", &lime_image, py::arg("model"), py::arg("image"), py::arg("target_class"),
          py::arg("min_weight") = 0.0,
          "LIME of the model's most probable class for a PIL image (lime_img; no file written). The model sees the "
          "image's pixels scaled to 0..1, at its own size.");
}
