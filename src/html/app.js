// The account form. The token is made here, shown to the user and never
// sent anywhere: only its SHA-256 (the verifier) goes to the server, with
// the nickname.
(function () {
  "use strict";

  const form = document.getElementById("account-form");
  const nicknameField = document.getElementById("apelido");
  const tokenField = document.getElementById("token");
  const message = document.getElementById("form-message");
  const submitButton = document.getElementById("create-account");
  const generateButton = document.getElementById("generate-token");
  const copyButton = document.getElementById("copy-token");

  const tokenPattern = /^[0-9a-f]{32}$/;
  const nicknamePattern = /^[A-Za-z0-9_.-]{3,24}$/;

  let currentToken = "";

  function showMessage(text, kind) {
    message.textContent = text;
    message.className = ("form-message " + (kind || "")).trim();
  }

  function toHex(bytes) {
    return Array.from(bytes, function (byte) {
      return byte.toString(16).padStart(2, "0");
    }).join("");
  }

  function makeToken() {
    if (!window.crypto || typeof window.crypto.getRandomValues !== "function") {
      showMessage("Este navegador não oferece geração segura de tokens.", "error");
      return "";
    }
    const bytes = new Uint8Array(16);
    window.crypto.getRandomValues(bytes);
    currentToken = toHex(bytes);
    tokenField.value = currentToken;
    return currentToken;
  }

  async function copyToken() {
    if (!currentToken) {
      return;
    }
    try {
      await navigator.clipboard.writeText(currentToken);
      showMessage("Token copiado. Guarde-o em local seguro.", "success");
    } catch (failure) {
      tokenField.focus();
      tokenField.select();
      showMessage("Selecione e copie o token manualmente.");
    }
  }

  async function createAccount(event) {
    event.preventDefault();
    showMessage("");

    // The digest interface exists only in secure contexts (localhost, HTTPS).
    if (!window.crypto || !window.crypto.subtle ||
        typeof window.crypto.subtle.digest !== "function" || typeof TextEncoder === "undefined") {
      showMessage("Use localhost ou HTTPS para calcular o verificador.", "error");
      return;
    }
    const token = currentToken || tokenField.value.trim();
    if (!tokenPattern.test(token)) {
      showMessage("Gere um token válido antes de continuar.", "error");
      return;
    }
    const nickname = nicknameField.value.trim();
    if (!nicknamePattern.test(nickname)) {
      showMessage("Use de 3 a 24 letras, números, ponto, hífen ou sublinhado.", "error");
      return;
    }

    submitButton.disabled = true;
    try {
      const digest = await window.crypto.subtle.digest("SHA-256", new TextEncoder().encode(token));
      const verifier = toHex(new Uint8Array(digest));
      const response = await fetch("/api/accounts", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ apelido: nickname, verifier: verifier }),
        cache: "no-store",
      });
      const reply = await response.json();
      if (!response.ok) {
        throw new Error(reply && reply.error ? reply.error : "não foi possível criar a conta");
      }
      showMessage("Conta criada. O token permanece somente neste navegador; guarde-o agora.", "success");
    } catch (failure) {
      showMessage((failure && failure.message) || "falha de comunicação com o servidor", "error");
    } finally {
      submitButton.disabled = false;
    }
  }

  generateButton.addEventListener("click", function () {
    if (makeToken()) {
      showMessage("Novo token gerado. Guarde-o antes de criar a conta.");
    }
  });
  copyButton.addEventListener("click", copyToken);
  form.addEventListener("submit", createAccount);

  makeToken();
})();
