// Annotations of shapes, operations and members.
//
// A trait applies to one member (TargetMember() gives the member's wire
// name) or, with an empty target, to the shape or operation itself. The
// registering code creates each trait with std::make_shared and hands it to
// RegisterShapeV2 or RegisterOperationV2, which file it in the trait
// registry for the rest of the process:
//
//   pelvarmodel::TraitList traits{
//       std::make_shared<pelvarmodel::Doc>("", "<p>A review.</p>"),
//       std::make_shared<pelvarmodel::Required>("state"),
//   };
//
// Traits are immutable after construction; the framework never reads their
// fields.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelvarmodel {

class Trait {
 public:
  virtual ~Trait() = default;
  // The wire name of the member the trait applies to; empty for the shape or
  // operation itself.
  virtual std::string TargetMember() const = 0;
  // The kind's fixed name ("doc", "required", ...).
  virtual std::string TraitName() const = 0;
};

using TraitList = std::vector<std::shared_ptr<Trait>>;

class BaseTrait : public Trait {
 public:
  explicit BaseTrait(std::string target_mem) : TargetMem(std::move(target_mem)) {}
  std::string TargetMember() const override { return TargetMem; }

  std::string TargetMem;
};

class Doc : public BaseTrait {
 public:
  Doc(std::string target_mem, std::string text)
      : BaseTrait(std::move(target_mem)), Text(std::move(text)) {}
  std::string TraitName() const override { return "doc"; }

  std::string Text;  // short documentation text in HTML
};

class Exception : public BaseTrait {
 public:
  explicit Exception(std::string target_mem = "") : BaseTrait(std::move(target_mem)) {}
  std::string TraitName() const override { return "exception"; }
};

class Fault : public BaseTrait {
 public:
  explicit Fault(std::string target_mem = "") : BaseTrait(std::move(target_mem)) {}
  std::string TraitName() const override { return "fault"; }
};

class HTTP : public BaseTrait {
 public:
  HTTP(std::string target_mem, std::int64_t response_code, std::string verb, std::string uri)
      : BaseTrait(std::move(target_mem)),
        ResponseCode(response_code),
        Verb(std::move(verb)),
        URI(std::move(uri)) {}
  std::string TraitName() const override { return "http"; }

  std::int64_t ResponseCode;
  std::string Verb;
  std::string URI;
};

class HTTPError : public BaseTrait {
 public:
  HTTPError(std::string target_mem, std::int64_t response_code, bool sender_fault)
      : BaseTrait(std::move(target_mem)),
        ResponseCode(response_code),
        SenderFault(sender_fault) {}
  std::string TraitName() const override { return "httperror"; }

  std::int64_t ResponseCode;
  bool SenderFault;
};

class HTTPLabel : public BaseTrait {
 public:
  HTTPLabel(std::string target_mem, std::string label)
      : BaseTrait(std::move(target_mem)), Label(std::move(label)) {}
  std::string TraitName() const override { return "httplabel"; }

  std::string Label;
};

class Required : public BaseTrait {
 public:
  explicit Required(std::string target_mem) : BaseTrait(std::move(target_mem)) {}
  std::string TraitName() const override { return "required"; }
};

}  // namespace pelvarmodel
