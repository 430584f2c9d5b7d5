#include <gtest/gtest.h>

#include "common/src/http/DefaultHttpRetryPolicy.h"
#include "common/src/http/ExponentialBackoffHttpRetryPolicy.h"
#include "common/src/http/HttpProxy.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/LogCapture.h"

namespace zagent::common {
namespace {

using std::chrono::seconds;

class HttpRetryPolicyTest : public ::testing::Test {
 protected:
  DefaultHttpRetryPolicy Policy(std::uint64_t max_attempts, std::int64_t interval) {
    return DefaultHttpRetryPolicy(max_attempts, interval, {}, clock_);
  }

  fakes::LogCapture log_;
  fakes::FakeClock clock_;
};

TEST_F(HttpRetryPolicyTest, AllowsTheGivenNumberOfRetries) {
  auto policy = Policy(3, 5);
  EXPECT_TRUE(policy.Finish(HttpStatus::ServerError, 503));
  EXPECT_TRUE(policy.Finish(HttpStatus::ServerError, 503));
  EXPECT_TRUE(policy.Finish(HttpStatus::ServerError, 503));
  EXPECT_FALSE(policy.Finish(HttpStatus::ServerError, 503)) << "the fourth transfer was the last";
  EXPECT_TRUE(log_.Has("DefaultHttpRetryPolicy::OnFinish: Completed attempt 4 out of 3 attempts."));
  EXPECT_TRUE(log_.Has("DefaultHttpRetryPolicy::OnFinish: Max attempts reached."));
  EXPECT_EQ(1, log_.Count("HttpRetryPolicy::Finish: Retries exhausted, not allowing retry for HTTP response code 503"));
  EXPECT_EQ(3, log_.Count("HttpRetryPolicy::Finish: Allowing retry for HTTP response code 503"));
  EXPECT_EQ(1, log_.Count("HttpRetryPolicy::Finish: Not allowing retry for HTTP response code 503"));
}

TEST_F(HttpRetryPolicyTest, WithoutAttemptsTheFirstFailureIsTheLast) {
  EXPECT_FALSE(Policy(0, 5).Finish(HttpStatus::NetworkError, 0));
}

TEST_F(HttpRetryPolicyTest, DecidesByTheStatus) {
  EXPECT_FALSE(Policy(3, 5).Finish(HttpStatus::Aborted, 0));
  EXPECT_TRUE(Policy(3, 5).Finish(HttpStatus::Success, 200));
  EXPECT_TRUE(Policy(3, 5).Finish(HttpStatus::PartialSuccess, 206));
  EXPECT_FALSE(Policy(3, 5).Finish(HttpStatus::ClientError, 404));
  EXPECT_TRUE(Policy(3, 5).Finish(HttpStatus::ClientError, 429));
  EXPECT_TRUE(Policy(3, 5).Finish(HttpStatus::ServerError, 500));
  EXPECT_TRUE(Policy(3, 5).Finish(HttpStatus::NetworkError, 0));
  EXPECT_TRUE(Policy(3, 5).Finish(HttpStatus::ProxyError, 407));
  EXPECT_FALSE(Policy(3, 5).Finish(HttpStatus::Unknown, 302));
  for (const char* text :
       {"HandleSuccess: Retrying on success/partial success.", "HandleClientError: Not retrying on client error.",
        "HandleClientError: Retrying on 429.", "HandleServerError: Retrying on server error.",
        "HandleProxyOrNetworkError: Retrying on proxy or network error.",
        "HandleUnknownError: Not retrying on unknown error."}) {
    EXPECT_TRUE(log_.Has(std::string("DefaultHttpRetryPolicy::") + text)) << text;
  }
}

TEST_F(HttpRetryPolicyTest, BeginsToCountAnewAfterSuccess) {
  auto policy = Policy(1, 5);
  EXPECT_TRUE(policy.Finish(HttpStatus::ServerError, 503));
  EXPECT_FALSE(policy.Finish(HttpStatus::ServerError, 503));
  auto successful = Policy(1, 5);
  EXPECT_TRUE(successful.Finish(HttpStatus::PartialSuccess, 206));
  EXPECT_TRUE(successful.Finish(HttpStatus::ServerError, 503));
}

TEST_F(HttpRetryPolicyTest, BeginsToCountAnewWhenTheLastAttemptIsTheSuccess) {
  ExponentialBackoffHttpRetryPolicy backoff(2, 5, {}, clock_);
  auto plain = Policy(2, 5);
  for (HttpRetryPolicy* policy : std::initializer_list<HttpRetryPolicy*>{&plain, &backoff}) {
    for (int part = 0; part < 3; ++part) {
      EXPECT_TRUE(policy->Finish(HttpStatus::ServerError, 503));
      EXPECT_TRUE(policy->Finish(HttpStatus::NetworkError, 0));
      EXPECT_TRUE(policy->Finish(HttpStatus::PartialSuccess, 206)) << "part " << part;
    }
  }
  EXPECT_FALSE(log_.Has("Max attempts reached"));
  EXPECT_FALSE(log_.Has("Retries exhausted"));
}

TEST_F(HttpRetryPolicyTest, IsDueWhenTheIntervalHasPassed) {
  auto policy = Policy(3, 5);
  EXPECT_TRUE(policy.IsRetryDue()) << "nothing has been tried yet, so nobody waits";
  policy.Finish(HttpStatus::ServerError, 503);
  EXPECT_FALSE(policy.IsRetryDue());
  EXPECT_EQ(seconds(5), policy.GetRemainingWait());
  clock_.Advance(seconds(5) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(policy.IsRetryDue());
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(policy.IsRetryDue());
  EXPECT_EQ(seconds(0), policy.GetRemainingWait());
}

TEST_F(HttpRetryPolicyTest, IsNeverDueOnceRefused) {
  auto policy = Policy(3, 5);
  policy.Finish(HttpStatus::ClientError, 404);
  clock_.Advance(std::chrono::hours(24));
  EXPECT_FALSE(policy.IsRetryDue());
}

TEST_F(HttpRetryPolicyTest, WaitsLongerWithEveryTooManyRequests) {
  auto policy = Policy(3, 5);
  policy.Finish(HttpStatus::ClientError, 429);
  EXPECT_EQ(8, policy.GetInterval());
  policy.Finish(HttpStatus::ClientError, 429);
  EXPECT_EQ(11, policy.GetInterval());
  policy.Finish(HttpStatus::ServerError, 503);
  EXPECT_EQ(5, policy.GetInterval()) << "a server error waits the plain interval";
}

TEST_F(HttpRetryPolicyTest, NeverWaitsLongerThanAnHour) {
  auto policy = Policy(1000, 3000);
  policy.Finish(HttpStatus::ClientError, 429);
  EXPECT_EQ(3600, policy.GetInterval());
  auto patient = Policy(100'000, 1);
  for (int i = 0; i < 2000; ++i) patient.Finish(HttpStatus::ClientError, 429);
  EXPECT_EQ(3600, patient.GetInterval());
}

TEST_F(HttpRetryPolicyTest, RefusesAnIntervalAboveAnHour) {
  EXPECT_NO_THROW(Policy(3, 3600));
  try {
    Policy(3, 3601);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ("HttpRetryPolicy: Backoff interval cannot be greater than 3600 seconds", error.what());
  }
}

TEST_F(HttpRetryPolicyTest, LetsThePredicateVetoARetry) {
  DefaultHttpRetryPolicy policy(
      3, 5, [](HttpStatus, long code) { return code != 503; }, clock_);
  EXPECT_TRUE(policy.Finish(HttpStatus::ServerError, 500));
  EXPECT_FALSE(policy.Finish(HttpStatus::ServerError, 503));
}

TEST_F(HttpRetryPolicyTest, WalksTheProxiesAtOnceAndWaitsAfterTheWholeList) {
  HttpProxy proxies({"http://a:1", "http://b:2", "http://c:3"});
  auto policy = Policy(3, 5);
  policy.SetProxy(proxies);
  EXPECT_TRUE(policy.Finish(HttpStatus::NetworkError, 0));
  EXPECT_EQ("http://b:2", proxies.GetProxy());
  EXPECT_TRUE(policy.IsRetryDue());
  EXPECT_TRUE(policy.Finish(HttpStatus::ProxyError, 503));
  EXPECT_EQ("http://c:3", proxies.GetProxy());
  EXPECT_TRUE(policy.IsRetryDue());
  EXPECT_EQ(2, log_.Count("HttpRetryPolicy::Finish: Moving to next proxy on network/proxy error."));
  EXPECT_TRUE(policy.Finish(HttpStatus::NetworkError, 0));
  EXPECT_EQ("http://a:1", proxies.GetProxy());
  EXPECT_FALSE(policy.IsRetryDue());
  EXPECT_EQ(1, log_.Count("HttpRetryPolicy::Finish: All proxies exhausted, moving to next retry attempt on "
                          "network/proxy error."));
}

TEST_F(HttpRetryPolicyTest, CountsTheWholeListAsOneAttempt) {
  ExponentialBackoffHttpRetryPolicy backoff(2, 0, {}, clock_);
  auto plain = Policy(2, 0);
  for (HttpRetryPolicy* policy : std::initializer_list<HttpRetryPolicy*>{&plain, &backoff}) {
    HttpProxy proxies({"http://a:1", "http://b:2", "http://c:3"});
    policy->SetProxy(proxies);
    std::string tried;
    do {
      tried += proxies.GetProxy().substr(7, 1);
    } while (policy->Finish(HttpStatus::NetworkError, 0));
    EXPECT_EQ("abcabcabc", tried) << "three rounds, and the last one is as long as the others";
  }
}

TEST_F(HttpRetryPolicyTest, EndsTheLastRoundWithAnAnswerOfThePlatform) {
  HttpProxy proxies({"http://a:1", "http://b:2"});
  auto policy = Policy(1, 0);
  policy.SetProxy(proxies);
  EXPECT_TRUE(policy.Finish(HttpStatus::ServerError, 503));
  EXPECT_TRUE(policy.Finish(HttpStatus::ProxyError, 503)) << "the second proxy is still to be tried";
  EXPECT_FALSE(policy.Finish(HttpStatus::ServerError, 503));
}

TEST_F(HttpRetryPolicyTest, WithoutAttemptsTriesNoSecondProxy) {
  HttpProxy proxies({"http://a:1", "http://b:2"});
  auto policy = Policy(0, 0);
  policy.SetProxy(proxies);
  EXPECT_FALSE(policy.Finish(HttpStatus::ProxyError, 407));
}

TEST_F(HttpRetryPolicyTest, CountsEachFailureOfTheDirectConnectionAndWaits) {
  HttpProxy proxies({"http://a:1", "http://b:2"}, true);
  auto policy = Policy(3, 5);
  policy.SetProxy(proxies);
  EXPECT_TRUE(policy.Finish(HttpStatus::NetworkError, 0));
  EXPECT_TRUE(policy.Finish(HttpStatus::ProxyError, 407));
  for (int round = 2; round <= 3; ++round) {
    EXPECT_TRUE(proxies.IsDirectAttempt());
    EXPECT_EQ(seconds(5), policy.GetRemainingWait());
    clock_.Advance(seconds(5));
    EXPECT_TRUE(policy.Finish(HttpStatus::NetworkError, 0)) << "round " << round;
  }
  EXPECT_TRUE(proxies.IsDirectAttempt());
  EXPECT_FALSE(policy.Finish(HttpStatus::NetworkError, 0)) << "the fourth round was the last";
}

TEST_F(HttpRetryPolicyTest, TriesTheNextProxyAtOnceInALaterRoundToo) {
  HttpProxy proxies({"http://a:1", "http://b:2"});
  ExponentialBackoffHttpRetryPolicy policy(ExponentialBackoffHttpRetryPolicy::kNoLimit, 5, {}, clock_);
  policy.SetProxy(proxies);
  for (int round = 1; round <= 5; ++round) {
    EXPECT_TRUE(policy.Finish(HttpStatus::NetworkError, 0));
    EXPECT_TRUE(policy.IsRetryDue()) << "round " << round;
    EXPECT_EQ("http://b:2", proxies.GetProxy());
    EXPECT_TRUE(policy.Finish(HttpStatus::NetworkError, 0));
    EXPECT_FALSE(policy.IsRetryDue());
    EXPECT_EQ("http://a:1", proxies.GetProxy());
    clock_.Advance(policy.GetRemainingWait());
  }
  EXPECT_EQ(25, policy.GetInterval()) << "five rounds, five attempts";
}

TEST_F(HttpRetryPolicyTest, WaitsWithoutProxiesAsWell) {
  HttpProxy none;
  auto policy = Policy(3, 5);
  policy.SetProxy(none);
  EXPECT_TRUE(policy.Finish(HttpStatus::NetworkError, 0));
  EXPECT_FALSE(policy.IsRetryDue());
}

TEST_F(HttpRetryPolicyTest, StaysWithAProxyThroughWhichThePlatformAnswers) {
  HttpProxy proxies({"http://a:1", "http://b:2"});
  auto policy = Policy(3, 5);
  policy.SetProxy(proxies);
  policy.Finish(HttpStatus::ServerError, 503);
  EXPECT_EQ("http://a:1", proxies.GetProxy());
}

TEST_F(HttpRetryPolicyTest, ClonesItsProgress) {
  auto policy = Policy(1, 5);
  policy.Finish(HttpStatus::ServerError, 503);
  EXPECT_FALSE(policy.Clone()->Finish(HttpStatus::ServerError, 503));
}

TEST(HttpProxyTest, ConnectsDirectlyWithoutAList) {
  HttpProxy none;
  none.SetNextProxy();
  none.OnSuccess();
  EXPECT_EQ(0U, none.Size());
  EXPECT_EQ("", none.GetProxy());
  EXPECT_FALSE(none.IsDirectAttempt());
}

TEST(HttpProxyTest, WrapsToTheFirst) {
  const fakes::LogCapture log;
  HttpProxy proxies({"http://a:1", "http://b:2"});
  proxies.SetNextProxy();
  EXPECT_EQ("http://b:2", proxies.GetProxy());
  EXPECT_TRUE(log.Has("HttpProxy::SetNextProxy: Setting next proxy to 1 (out of 2)"));
  proxies.SetNextProxy();
  EXPECT_EQ("http://a:1", proxies.GetProxy());
}

TEST(HttpProxyTest, KnowsTheTypeOfTheCurrentProxy) {
  HttpProxy proxies({"HTTPS://a:1", "http://b:2", "c:3"});
  EXPECT_EQ(HttpProxyType::Https, proxies.GetType());
  proxies.SetNextProxy();
  EXPECT_EQ(HttpProxyType::Http, proxies.GetType());
  proxies.SetNextProxy();
  EXPECT_EQ(HttpProxyType::Http, proxies.GetType());
}

TEST(HttpProxyTest, TriesADirectConnectionWhenTheListHasFailedAndItFailsOpen) {
  const fakes::LogCapture log;
  HttpProxy proxies({"http://a:1", "http://b:2"}, true);
  proxies.SetNextProxy();
  EXPECT_FALSE(proxies.IsDirectAttempt());
  proxies.SetNextProxy();
  EXPECT_TRUE(proxies.IsDirectAttempt());
  EXPECT_EQ("", proxies.GetProxy());
  EXPECT_TRUE(log.Has("All proxies are tried. ProxyFailOpen flag is enabled, attempting direct connection."));
  proxies.SetNextProxy();
  EXPECT_TRUE(proxies.IsDirectAttempt()) << "the list has failed, and nothing says that it works again";
}

TEST(HttpProxyTest, StaysClosedWithoutTheFlag) {
  HttpProxy proxies({"http://a:1"});
  proxies.SetNextProxy();
  EXPECT_FALSE(proxies.IsDirectAttempt());
  EXPECT_EQ("http://a:1", proxies.GetProxy());
}

TEST(HttpProxyTest, ForgetsTheDirectAttemptAfterItsSuccess) {
  const fakes::LogCapture log;
  HttpProxy proxies({"http://a:1"}, true);
  proxies.SetNextProxy();
  ASSERT_TRUE(proxies.IsDirectAttempt());
  proxies.OnSuccess();
  EXPECT_FALSE(proxies.IsDirectAttempt());
  EXPECT_TRUE(
      log.Has("Current Http Connection is successful, so no need to attempt direct connection. Resetting the "
              "variables."));
}

TEST(HttpProxyTest, TakesFiveProxiesAndMasksTheirCredentials) {
  const fakes::LogCapture log;
  const HttpProxy proxies({"http://user:pass@a:1", "b:2", "c:3", "", "e:5", "http://name:word@f:6"});
  EXPECT_EQ(5U, proxies.Size());
  EXPECT_EQ("http://user:pass@a:1", proxies.GetProxy());
  EXPECT_TRUE(log.Has("Proxy Added : http://***@a:1"));
  EXPECT_TRUE(log.Has("Maximum proxy limit (5) reached. Ignoring http://***@f:6"));
  EXPECT_TRUE(log.Has("Empty proxy string detected. Direct connection might be used."));
  EXPECT_FALSE(log.Has("pass")) << log.All();
  EXPECT_FALSE(log.Has("word")) << log.All();
}

TEST(HttpProxyTest, MasksPasswordsThatHoldWhatBelongsElsewhere) {
  EXPECT_EQ("http://***@host:1", MaskCredentials("http://user:p@ss@host:1"));
  EXPECT_EQ("http://***@host:1", MaskCredentials("http://user:p://ss@host:1"));
  EXPECT_EQ("***@host", MaskCredentials("user:p://ss@host"));
  EXPECT_EQ("***@host", MaskCredentials("user:pass@host"));
  EXPECT_EQ("***@host", MaskCredentials("user://pass@host")) << "a user's name is no scheme";
  EXPECT_EQ("socks5://***@host", MaskCredentials("socks5://user:pass@host"));
  EXPECT_EQ("HTTPS://***@host", MaskCredentials("HTTPS://user:pass@host"));
  EXPECT_EQ("http://host:1", MaskCredentials("http://host:1"));
  EXPECT_EQ("host?", MaskCredentials("host\n"));
}

}  // namespace
}  // namespace zagent::common
