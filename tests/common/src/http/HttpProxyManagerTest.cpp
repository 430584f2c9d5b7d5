#include "common/src/http/HttpProxyManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "common/src/http/ProxyText.h"
#include "common/src/util/Base64.h"
#include "common/src/util/BlockCipherEvp.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/Gate.h"
#include "tests/fakes/LogCapture.h"
#include "tests/fakes/TempFolder.h"

namespace zagent::common {
namespace {

using Poco::Message;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kUrl = "https://platform.example/v1/fim";
// Made with the commands of docs/CONFIGURATION.md.
constexpr const char* kEnciphered =
    "AAECAwQFBgcICQoLDA0ODwD/7wRn3Qg3MBuQyZ1Uh4tNktPizGI5MYa/Uplt9/ltjySF8O2rt1bZtOTEY2kzuw==";
constexpr const char* kDeciphered = "http://user:pass@proxy.example:3128";

std::vector<std::string> ListOf(HttpProxy proxies) {
  std::vector<std::string> list;
  for (std::size_t i = 0; i < proxies.Size(); ++i) {
    list.push_back(proxies.GetProxy());
    proxies.SetNextProxy();
  }
  return list;
}

class HttpProxyManagerTest : public ::testing::Test {
 protected:
  // Each source notes that it was asked.
  ProxySources Sources() {
    const auto source = [this](const char* name, std::vector<std::string> proxies) {
      return [this, name, proxies](const std::string& url) {
        asked_.push_back(name);
        url_ = url;
        return proxies;
      };
    };
    return {source("environment", environment_), source("system", system_), source("file", file_)};
  }
  HttpProxy Fetch(std::uint32_t order, bool fail_open = false) {
    return HttpProxyManager(order, fail_open, Sources()).FetchProxiesForRequest(kUrl);
  }

  fakes::LogCapture log_;
  std::vector<std::string> environment_{"http://env:1"};
  std::vector<std::string> system_{"http://sys:2"};
  std::vector<std::string> file_{"http://file:3"};
  std::vector<std::string> asked_;
  std::string url_;
};

TEST_F(HttpProxyManagerTest, AsksEnvironmentSystemAndFileInThisOrder) {
  EXPECT_THAT(ListOf(Fetch(0)), ElementsAre("http://env:1", "http://sys:2", "http://file:3"));
  EXPECT_THAT(asked_, ElementsAre("environment", "system", "file"));
  EXPECT_EQ(kUrl, url_);
  EXPECT_TRUE(log_.Has("FetchProxiesForRequest(https://platform.example/v1/fim"));
}

TEST_F(HttpProxyManagerTest, TakesTheOrderFromTheDigits) {
  EXPECT_THAT(ListOf(Fetch(321)), ElementsAre("http://file:3", "http://sys:2", "http://env:1"));
  EXPECT_THAT(ListOf(Fetch(3)), ElementsAre("http://file:3"));
  EXPECT_THAT(ListOf(Fetch(21)), ElementsAre("http://sys:2", "http://env:1"));
  EXPECT_THAT(asked_, ElementsAre("file", "system", "environment", "file", "system", "environment"));
}

TEST_F(HttpProxyManagerTest, LeavesOutDigitsThatNameNoSourceOrCameBefore) {
  EXPECT_THAT(ListOf(Fetch(3930)), ElementsAre("http://file:3"));
  EXPECT_TRUE(log_.Has(Message::PRIO_WARNING, "proxy_order 3930: the digit 9 is left out"));
  EXPECT_TRUE(log_.Has("proxy_order 3930: the digit 3 is left out"));
  EXPECT_TRUE(log_.Has("proxy_order 3930: the digit 0 is left out"));
  EXPECT_THAT(ListOf(Fetch(4'000'000'000)), IsEmpty());
}

TEST_F(HttpProxyManagerTest, GoesDirectWhenNoSourceKnowsAProxy) {
  environment_ = system_ = file_ = {};
  EXPECT_EQ(0U, Fetch(0).Size());
}

TEST_F(HttpProxyManagerTest, TakesFiveProxiesAndNamesTheOthers) {
  system_ = {"b:1", "c:1", "d:1", "e:1", "http://user:secret@f:1"};
  EXPECT_THAT(ListOf(Fetch(0)), ElementsAre("http://env:1", "b:1", "c:1", "d:1", "e:1"));
  EXPECT_TRUE(log_.Has("Maximum proxy limit (5) reached. Ignoring http://***@f:1"));
  EXPECT_TRUE(log_.Has("Maximum proxy limit (5) reached. Ignoring http://file:3"));
  EXPECT_TRUE(log_.Has("Proxy Added : http://env:1"));
  EXPECT_FALSE(log_.Has("secret")) << log_.All();
}

TEST_F(HttpProxyManagerTest, CountsAProxyOnce) {
  system_ = {"http://env:1", "http://sys:2"};
  EXPECT_THAT(ListOf(Fetch(0)), ElementsAre("http://env:1", "http://sys:2", "http://file:3"));
}

TEST_F(HttpProxyManagerTest, LeavesOutWhatCannotBeAProxyWithoutShowingItsPassword) {
  environment_ = {"socks5://user:secret@s:1", "http://", "", "two words"};
  EXPECT_THAT(ListOf(Fetch(1)), IsEmpty());
  EXPECT_TRUE(log_.Has(Message::PRIO_WARNING, "Not a proxy, left out: socks5://***@s:1"));
  EXPECT_TRUE(log_.Has("Not a proxy, left out: http://"));
  EXPECT_FALSE(log_.Has("secret")) << log_.All();
}

TEST_F(HttpProxyManagerTest, FailsOpenWhenToldTo) {
  HttpProxy open = Fetch(1, true);
  HttpProxy closed = Fetch(1, false);
  open.SetNextProxy();
  closed.SetNextProxy();
  EXPECT_TRUE(open.IsDirectAttempt());
  EXPECT_FALSE(closed.IsDirectAttempt());
}

TEST(ParseProxyTest, TakesHostsPortsCredentialsAndTheTwoSchemes) {
  for (const char* text : {"proxy", "proxy:3128", "http://proxy:3128", "HTTPS://proxy", "http://u:p@proxy:1/",
                           "u:p@proxy", "[::1]:3128", "http://[fe80::1]:3128", "http://u:p://@proxy"}) {
    EXPECT_EQ(text, ParseProxy(text).value_or("refused")) << text;
  }
  EXPECT_EQ("proxy:1", ParseProxy(" \tproxy:1\r\n"));
}

TEST(ParseProxyTest, RefusesWhatCannotBeOne) {
  for (const char* text :
       {"", "   ", "http://", "https://u:p@", ":3128", "/path", "http://:80", "ftp://proxy", "socks5://proxy:1",
        "file:///etc/passwd", "pro xy", "proxy\x01", "pr\xc3\xb6xy", "[]", "[::1", "proxy\nforged"}) {
    EXPECT_FALSE(ParseProxy(text)) << text;
  }
  EXPECT_TRUE(ParseProxy(std::string(2048, 'p')));
  EXPECT_FALSE(ParseProxy(std::string(2049, 'p')));
}

TEST(ParseProxyTest, KnowsWhatSystemSettingsNameButThisClientDoesNotSpeak) {
  for (const char* text : {"direct://", "DIRECT://", "socks://p:1", "socks4://p", "socks5://p", "socks4a://p"}) {
    EXPECT_TRUE(IsDirectOrSocks(text)) << text;
  }
  EXPECT_FALSE(IsDirectOrSocks("http://socks:1"));
  EXPECT_FALSE(IsDirectOrSocks("https://p:1"));
}

class DecipherProxyTest : public ::testing::Test {
 protected:
  // What the program's key makes of a text.
  static std::string Encipher(const std::string& text) {
    const std::string key =
        internal::DeriveProxyKey("yZZDVKBRfguvOUHAEba/i4ZDgNU6PpYb", "fT4WaFL4Hb92EnBHS9MTSw==", 10'000);
    const std::vector<unsigned char> vector(16, 7);
    util::cipher::BlockCipherEvp cipher("aes-256-cbc", {key.begin(), key.end()}, vector);
    const auto bytes = cipher.Encipher({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
    return util::Base64Encode(std::string(vector.begin(), vector.end()) + std::string(bytes.begin(), bytes.end()));
  }

  fakes::LogCapture log_;
};

TEST_F(DecipherProxyTest, DeciphersWhatTheDocumentedCommandsMade) {
  EXPECT_EQ(kDeciphered, DecipherProxy(kEnciphered));
  EXPECT_EQ("proxy:1", DecipherProxy(Encipher("proxy:1")));
  EXPECT_FALSE(log_.Has("Failed to decrypt proxy")) << log_.All();
}

TEST_F(DecipherProxyTest, UsesWhatCannotBeDecipheredAsItStands) {
  EXPECT_EQ("http://user:secret@proxy:1", DecipherProxy("http://user:secret@proxy:1"));
  EXPECT_TRUE(log_.Has("Failed to decrypt proxy. Using proxy string: http://***@proxy:1"));
  EXPECT_FALSE(log_.Has("secret"));
  const std::string short_text = util::Base64Encode(std::string(31, 'x'));
  EXPECT_EQ(short_text, DecipherProxy(short_text));
  const std::string other_key = util::Base64Encode(std::string(48, 'x'));
  EXPECT_EQ(other_key, DecipherProxy(other_key));
  EXPECT_EQ("", DecipherProxy(""));
}

TEST_F(DecipherProxyTest, TakesNoBytesForAProxyThatArePaddedWellByChance) {
  const std::string value = Encipher("http://p\x01");
  EXPECT_EQ(value, DecipherProxy(value));
  const std::string empty = Encipher("");
  EXPECT_EQ(empty, DecipherProxy(empty));
}

TEST_F(DecipherProxyTest, TellsWhenTheKeyCannotBeDerived) {
  EXPECT_EQ("", internal::DeriveProxyKey("no base64!", "fT4WaFL4Hb92EnBHS9MTSw==", 10'000));
  EXPECT_EQ("", internal::DeriveProxyKey("yZZDVKBRfguvOUHAEba/i4ZDgNU6PpYb", "fT4WaFL4Hb92EnBHS9MTSw==", 0));
  EXPECT_EQ(2, log_.Count("Decryption key generation api failed"));
}

class ProxySourcesTest : public ::testing::Test {
 protected:
  ~ProxySourcesTest() override {
    for (const char* name : {"ostrel_https_proxy", "https_proxy", "no_proxy"}) unsetenv(name);
  }
  std::vector<std::string> FromFile(const std::string& text) {
    return FileProxySource(folder_.Write("proxy.conf", text))(kUrl);
  }

  fakes::LogCapture log_;
  fakes::TempFolder folder_;
};

TEST_F(ProxySourcesTest, ReadsTheEnvironmentsList) {
  EXPECT_THAT(EnvironmentProxySource()(kUrl), IsEmpty());
  setenv("ostrel_https_proxy", (std::string("http://a:1; b:2 ;;") + kEnciphered).c_str(), 1);
  EXPECT_THAT(EnvironmentProxySource()(kUrl), ElementsAre("http://a:1", "b:2", kDeciphered));
  setenv("ostrel_https_proxy", "", 1);
  EXPECT_THAT(EnvironmentProxySource()(kUrl), IsEmpty());
}

TEST_F(ProxySourcesTest, ReadsTheFileAnewEachTime) {
  const ProxySource source = FileProxySource(folder_ / "proxy.conf");
  EXPECT_THAT(source(kUrl), IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty()) << "most hosts have none: " << log_.All();
  folder_.Write("proxy.conf", std::string("# ours\r\n\r\n  http://a:1\r\n") + kEnciphered + "\n");
  EXPECT_THAT(source(kUrl), ElementsAre("http://a:1", kDeciphered));
  folder_.Write("proxy.conf", "b:2");
  EXPECT_THAT(source(kUrl), ElementsAre("b:2"));
}

TEST_F(ProxySourcesTest, ReadsNoMoreOfAFileThanItsBound) {
  EXPECT_THAT(FromFile("a:1\n#" + std::string(65'536, 'x') + "\nb:2\n"), ElementsAre("a:1"));
}

TEST_F(ProxySourcesTest, ReadsNothingThatIsNoRegularFile) {
  ASSERT_EQ(0, mkfifo((folder_ / "fifo").c_str(), 0600));
  EXPECT_THAT(FileProxySource(folder_ / "fifo")(kUrl), IsEmpty());
  EXPECT_THAT(FileProxySource(folder_.Path())(kUrl), IsEmpty());
  EXPECT_EQ(2, log_.Count("is no regular file"));
}

// libproxy reads the environment of other programs among its settings.
TEST_F(ProxySourcesTest, AsksTheSystemsSettings) {
  setenv("https_proxy", "http://system.example:8080", 1);
  EXPECT_THAT(SystemProxySource()(kUrl), ElementsAre("http://system.example:8080"));
  setenv("https_proxy", "socks5://system.example:1080", 1);
  EXPECT_THAT(SystemProxySource()(kUrl), IsEmpty());
  unsetenv("https_proxy");
  EXPECT_THAT(SystemProxySource()(kUrl), IsEmpty()) << "\"direct://\" is no proxy";
}

TEST_F(ProxySourcesTest, SurvivesAUrlThatTheSystemCannotRead) {
  const ProxySource source = Bounded(SystemProxySource(), seconds(5));
  EXPECT_THAT(source("no url"), IsEmpty());
  EXPECT_THAT(source(""), IsEmpty());
}

class BoundedTest : public ::testing::Test {
 protected:
  fakes::LogCapture log_;
  fakes::FakeClock clock_;
};

TEST_F(BoundedTest, HandsTheAnswerOver) {
  const ProxySource source =
      Bounded([](const std::string& url) { return std::vector<std::string>{"for " + url}; }, seconds(5), clock_);
  EXPECT_THAT(source("a"), ElementsAre("for a"));
  EXPECT_THAT(source("b"), ElementsAre("for b"));
}

TEST_F(BoundedTest, GoesOnWithoutAnAnswerThatDoesNotCome) {
  const auto gate = std::make_shared<fakes::Gate>();
  const auto finished = std::make_shared<fakes::Gate>();
  std::vector<std::string> answer{"not asked"};
  {
    const ProxySource source = Bounded(
        [gate, finished](const std::string&) {
          (void)gate->Await();
          finished->Open();
          return std::vector<std::string>{"too late"};
        },
        seconds(5), clock_);
    for (int i = 0; i < 2; ++i) {
      std::thread asker([&] { answer = source(kUrl); });
      clock_.AwaitWaiters(1);
      clock_.Advance(seconds(5));
      asker.join();
      EXPECT_THAT(answer, IsEmpty());
    }
  }
  EXPECT_EQ(2, log_.Count("The system's proxy settings do not answer, going on without them"));
  gate->Open();  // the thread that hangs outlives the source
  EXPECT_TRUE(finished->Await());
}

TEST_F(BoundedTest, ReadsAnExceptionAsNoAnswer) {
  const ProxySource source =
      Bounded([](const std::string&) -> std::vector<std::string> { throw std::runtime_error("no"); }, seconds(5));
  EXPECT_THAT(source(kUrl), IsEmpty());
}

}  // namespace
}  // namespace zagent::common
