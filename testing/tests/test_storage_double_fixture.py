"""The pytest fixture of the storage double: start, a session, a call over TLS, violations, stop."""
import requests

from storage_double import StorageDouble


def test_fixture_runs_the_double(tmp_path):
    with StorageDouble(tmp_path / "double") as d:
        s = d.new_session(type=1, storage_id=7, cset_id=12)
        r = requests.post(f"https://{d.service_host}/control/v2/storages/7/csets/12/syncconfig",
                          data=b'{"workloadName":"fs"}', verify=d.ca_file,
                          headers={"Content-Type": "application/json", "Accept": "application/json",
                                   "X-Kzt-Accesstoken-Jwt": s["accessToken"], "X-Kzt-Sessionid": s["id"]})
        assert r.status_code == 200, r.text
        assert r.json()["weightingFactor"] == 1048576
        d.assert_no_violations()
        url = d.mint_url(style="s3", method="PUT", key="py/obj")
        assert requests.put(url, data=b"hello", verify=d.ca_file).status_code == 200
        bad = requests.get(f"https://{d.service_host}/control/v1/ping", verify=d.ca_file)   # requests sends Accept
        assert bad.status_code == 400
        assert d.violations()[0]["key"] == "accept"
    assert d.proc.returncode == 0
