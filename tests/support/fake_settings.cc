/*
 * Points both upstream addresses at the one fake server; the Atera address adds the /api/v3/ path,
 * the Elasticsearch one stays bare.
 */
#include "fake_settings.h"

namespace atera::testing {

Settings settingsFor(const fake::FakeUpstream& fake) {
  Settings settings;
  settings.AteraAPIKEY = fake.options().api_key;
  settings.AteraAPIURL = fake.baseUrl() + "/api/v3/";
  settings.ElasticURL = fake.baseUrl();
  settings.ElasticUser = fake.options().es_user;
  settings.ElasticPassword = fake.options().es_password;
  settings.TimeZone = "UTC";
  return settings;
}

}  // namespace atera::testing
