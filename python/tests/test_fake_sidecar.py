"""The scripted fake sidecar that the client's failure tests run in place of the real one."""

import json
import os
import time
import unittest

from harness import FAKE_SIDECAR, Child, temp_dir


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class FakeSidecarTest(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self)
        self.plan = self.home / "plan.txt"
        self.record = self.home / "record.jsonl"

    def start(self, *plan_lines, **env):
        if plan_lines:
            self.plan.write_text("\n".join(plan_lines) + "\n", encoding="utf-8")
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("TALVERO_")}
        full_env.update(TALVERO_FAKE_SIDECAR_RECORD=str(self.record), TALVERO_MARK="seen", **env)
        if self.plan.exists():
            full_env["TALVERO_FAKE_SIDECAR_PLAN"] = str(self.plan)
        child = Child(FAKE_SIDECAR, full_env, cwd=self.home)
        self.addCleanup(child.kill)
        return child

    def events(self, kind):
        if not self.record.exists():  # the child may not have started yet
            return []
        lines = self.record.read_text(encoding="utf-8").splitlines()
        return [e for e in map(json.loads, lines) if e["event"] == kind]

    def request(self, child, request_id, cmd="ping", **members):
        child.send(json.dumps({"id": request_id, "cmd": cmd, **members}).encode() + b"\n")

    def test_without_a_plan_every_command_gets_its_normal_answer(self):
        child = self.start()
        cases = [
            ({"cmd": "ping"}, {"ok": True, "ready": True}),
            ({"cmd": "transcribe", "wav_path": "/none.wav"},
             {"ok": True, "text": "fake transcript", "language": "German", "duration_s": 0.0,
              "latency_ms": 1.0}),
            ({"cmd": "transcribe_window", "wav_path": "/none.wav"}, {"ok": True,
                                                                      "text": "fake window"}),
            ({"cmd": "finish_text", "text": "Grüße"}, {"ok": True, "text": "Grüße"}),
            ({"cmd": "dance"}, {"ok": False, "error": "unknown command: dance"}),
        ]
        for i, (request, expected) in enumerate(cases):
            with self.subTest(request["cmd"]):
                self.request(child, str(i), **request)
                self.assertEqual(child.answer(), {"id": str(i), **expected})

    def test_plan_lines_shape_the_output(self):
        lines = [
            ("garbage; answer",
             [b"this is not an answer", b'{"id": "0", "ok": true, "ready": true}']),
            ("garbage {id} mangled", [b"0 mangled"]),
            ("blank; blank", [b"", b""]),
            (r'raw   {"id":"{id}","ok":true}\r', [b'  {"id":"0","ok":true}\r']),
            (r"raw \xff\xfe", [b"\xff\xfe"]),
            ("wrong-id; wrong-id 99", [b'{"id": "0-other", "ok": true, "ready": true}',
                                       b'{"id": "99", "ok": true, "ready": true}']),
            ('answer {"ready": false, "note": "a;b"}',
             [b'{"id": "0", "ok": true, "ready": false, "note": "a;b"}']),
            ("fail; fail it broke", [b'{"id": "0", "ok": false, "error": "fake failure"}',
                                     b'{"id": "0", "ok": false, "error": "it broke"}']),
            ("invalid-utf8", [b'{"id":"0","ok":true,"text":"\xff\xfe"}']),
        ]
        for plan_line, expected in lines:
            with self.subTest(plan_line):
                self.plan.with_name("plan.txt.state").unlink(missing_ok=True)
                child = self.start(plan_line)
                self.request(child, "0")
                for want in expected:
                    self.assertEqual(child.line(), want + b"\n")
                self.assertTrue(child.no_line_within(0.1))
                child.kill()

    def test_a_late_answer_and_stderr(self):
        child = self.start("stderr note for {id}; sleep 0.4; answer", "silent")
        started = time.monotonic()
        self.request(child, "7")
        self.assertEqual(child.answer()["id"], "7")
        self.assertGreaterEqual(time.monotonic() - started, 0.4)
        self.request(child, "8")  # silent: never answered
        self.assertTrue(child.no_line_within(0.3))
        self.assertIn("note for 7\n", child.stderr())
        self.assertIn("[fake-sidecar] started pid=", child.stderr())

    def test_crashes_and_the_plan_goes_on_in_the_next_process(self):
        first = self.start("crash-before 4", "crash-after", "answer; crash-after 0", "fail again")
        self.assertEqual(first.proc.wait(5), 4)
        self.assertEqual(self.events("request"), [])  # it died before reading anything

        second = self.start()
        self.request(second, "1")
        self.assertIsNone(second.line())  # read the request, died without an answer
        self.assertEqual(second.proc.wait(5), 3)

        third = self.start()
        self.request(third, "2")
        self.assertEqual(third.answer()["ok"], True)
        self.assertEqual(third.proc.wait(5), 0)

        fourth = self.start()
        self.request(fourth, "3")
        self.assertEqual(fourth.answer()["error"], "again")
        self.request(fourth, "4")  # the plan is used up: normal answers again
        self.assertEqual(fourth.answer(), {"id": "4", "ok": True, "ready": True})
        self.assertEqual([e["code"] for e in self.events("exit")], [4, 3, 0])

    def test_a_hang_keeps_a_grandchild_until_the_group_is_killed(self):
        child = self.start("hang")
        self.request(child, "1")
        self.assertTrue(child.no_line_within(0.5))
        deadline = time.monotonic() + 5
        while not self.events("grandchild") and time.monotonic() < deadline:
            time.sleep(0.02)
        (event,) = self.events("grandchild")
        grandchild = event["child"]
        self.assertTrue(alive(grandchild))
        self.assertEqual(os.getpgid(grandchild), child.proc.pid)  # in the sidecar's group
        child.kill()
        deadline = time.monotonic() + 5
        while alive(grandchild) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertFalse(alive(grandchild))

    def test_the_record_shows_environment_requests_and_answers(self):
        child = self.start(TALVERO_FAKE_SIDECAR_DEFAULT="sleep 0.1; answer", HF_TOKEN="hf_x")
        for request_id in ("1", "2"):
            self.request(child, request_id)
        self.assertEqual([child.answer()["id"] for _ in range(2)], ["1", "2"])
        (start,) = self.events("start")
        self.assertEqual(start["env"]["TALVERO_MARK"], "seen")
        self.assertNotIn("PATH", start["env"])
        self.assertNotIn("HF_TOKEN", start["env"])
        self.assertEqual(start["argv"][1:], ["-u", str(FAKE_SIDECAR)])
        self.assertEqual(start["cwd"], str(self.home))
        requests, answers = self.events("request"), self.events("answer")
        self.assertEqual([json.loads(r["line"])["id"] for r in requests], ["1", "2"])
        # Both requests were waiting in the pipe: the second is read once the first is answered.
        self.assertLess(requests[0]["monotonic"], answers[0]["monotonic"])
        self.assertLess(answers[0]["monotonic"], requests[1]["monotonic"])


if __name__ == "__main__":
    unittest.main()
