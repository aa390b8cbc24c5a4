// GoogleMock fakes of the four cloud clients, for tests only.
#pragma once

#include <gmock/gmock.h>

#include "ifaces/ifaces.h"

namespace ifaces {

// MOCK_METHOD declares the full three-parameter signature with no default. A call made directly on
// a mock object must therefore pass the CallOptionList, while calls through a base-class pointer
// or reference still get the interface's default.
class MockGrantscopeClient : public GrantscopeClient {
 public:
  MOCK_METHOD(platform::Result<ValidatePolicyOutput>, ValidatePolicy,
              (const Context&, const ValidatePolicyInput&, const CallOptionList&), (override));
};

class MockIAMClient : public IAMClient {
 public:
  MOCK_METHOD(platform::Result<GetPolicyOutput>, GetPolicy,
              (const Context&, const GetPolicyInput&, const CallOptionList&), (override));
};

// Both Trelliq operations are mocked, so a StrictMock also fails a test on any unexpected
// EstimateTemplateCost call.
class MockTrelliqClient : public TrelliqClient {
 public:
  MOCK_METHOD(platform::Result<ValidateTemplateOutput>, ValidateTemplate,
              (const Context&, const ValidateTemplateInput&, const CallOptionList&), (override));
  MOCK_METHOD(platform::Result<EstimateTemplateCostOutput>, EstimateTemplateCost,
              (const Context&, const EstimateTemplateCostInput&, const CallOptionList&),
              (override));
};

// Upload and deletion; tests that wrap this in NiceMock give both a default success return.
class MockBlobvaneClient : public BlobvaneClient {
 public:
  MOCK_METHOD(platform::Result<PutObjectOutput>, PutObject,
              (const Context&, const PutObjectInput&, const CallOptionList&), (override));
  MOCK_METHOD(platform::Result<DeleteObjectOutput>, DeleteObject,
              (const Context&, const DeleteObjectInput&, const CallOptionList&), (override));
};

}  // namespace ifaces
